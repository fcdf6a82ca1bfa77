/*
 * Frames a compile request, takes the reply apart over a Channel, and holds the small rules for
 * waits, paths and pipe names. ask() sends the tag KPQ1 and three length-prefixed fields, waits
 * for KPT1 under the queue deadline, then moves the deadline and reads the KPA1 answer strictly in
 * wire order through one Exchange. Lengths and the status are four bytes, most significant first.
 * A failed transfer or check ends ask() with no answer, and the rest of the stream stays unread.
 */
#include "client_protocol.h"

#include <cerrno>
#include <cstdlib>
#include <utility>

namespace kpa::mpy_cross {

namespace {

// A whole number of milliseconds up to an hour, and the text after it.
std::optional<std::chrono::milliseconds> read_wait(const char*& text) {
    // strtoull itself skips leading blanks and takes a sign, turning "-1" into a huge value, so
    // the first character must already be a digit.
    if (*text < '0' || *text > '9') {
        return std::nullopt;
    }
    char* end = nullptr;
    // strtoull reports overflow through errno but does not clear it on success: an older error
    // left there would reject a good number.
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (errno != 0 || value > 3600000) {
        return std::nullopt;
    }
    text = end;
    return std::chrono::milliseconds(value);
}

void append_length(std::string& into, std::size_t length) {
    const auto value = static_cast<std::uint32_t>(length);
    for (int shift = 24; shift >= 0; shift -= 8) {
        into.push_back(static_cast<char>((value >> shift) & 0xff));
    }
}

void append_field(std::string& into, const std::string& field) {
    append_length(into, field.size());
    into += field;
}

std::uint32_t read_length(const char* bytes) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        value = (value << 8) | static_cast<unsigned char>(bytes[i]);
    }
    return value;
}

class Exchange {
public:
    Exchange(Channel& channel, Clock::time_point deadline)
        : channel_(channel), deadline_(deadline) {}

    bool send(const std::string& bytes) {
        return channel_.send(bytes, deadline_) == Transfer::done;
    }

    std::optional<std::string> receive(std::size_t size) {
        std::string bytes(size, '\0');
        if (channel_.receive(bytes.data(), size, deadline_) != Transfer::done) {
            return std::nullopt;
        }
        return bytes;
    }

    std::optional<std::string> receive_field(std::size_t limit) {
        const auto header = receive(4);
        // The limit is checked before the buffer is allocated, so a false length costs four bytes
        // of reading and not up to 4 GiB of memory.
        if (!header || read_length(header->data()) > limit) {
            return std::nullopt;
        }
        return receive(read_length(header->data()));
    }

    void set_deadline(Clock::time_point deadline) { deadline_ = deadline; }

private:
    Channel& channel_;
    Clock::time_point deadline_;
};

}  // namespace

Waits server_waits(const char* text) {
    if (text == nullptr) {
        return {};
    }
    std::optional<std::chrono::milliseconds> read[3];
    for (int i = 0; i < 3; ++i) {
        read[i] = read_wait(text);
        // The third number must end the string: for "1 2 3 " the last check finds a blank where
        // the terminator belongs, and all three numbers are dropped for the defaults.
        const char after = i < 2 ? ' ' : '\0';
        if (!read[i] || *text != after) {
            return {};
        }
        ++text;
    }
    return {*read[0], *read[1], *read[2]};
}

Clock::time_point answer_deadline(Clock::time_point taken, const Waits& waits,
                                  std::size_t source_size) {
    // Only whole blocks count, as the division rounds down: one byte short of 256 KiB adds
    // nothing, three blocks and 5 bytes add three times per_256k.
    return taken + waits.answer +
           waits.per_256k * static_cast<long long>(source_size / (256 * 1024));
}

std::optional<Answer> ask(Channel& channel, const Waits& waits, Clock::time_point queue_deadline,
                          const std::string& key, const std::string& name,
                          const std::string& source) {
    std::string request = "KPQ1";
    append_field(request, key);
    append_field(request, name);
    append_field(request, source);
    Exchange exchange(channel, queue_deadline);
    if (!exchange.send(request)) {
        return std::nullopt;
    }
    const auto taken = exchange.receive(4);
    if (!taken || *taken != "KPT1") {
        return std::nullopt;
    }
    // One fixed moment bounds all the remaining reads together; they do not each get a fresh wait.
    exchange.set_deadline(answer_deadline(Clock::now(), waits, source.size()));
    const auto head = exchange.receive(8);
    if (!head || head->compare(0, 4, "KPA1") != 0) {
        return std::nullopt;
    }
    Answer answer;
    answer.status = static_cast<std::int32_t>(read_length(head->data() + 4));
    auto out = exchange.receive_field(answer_limit);
    // Each read depends on the one before, so has_compiled being set implies that out and err are
    // too, which the dereferences below rely on.
    auto err = out ? exchange.receive_field(answer_limit) : std::nullopt;
    const auto has_compiled = err ? exchange.receive(1) : std::nullopt;
    if (!has_compiled || static_cast<unsigned char>((*has_compiled)[0]) > 1) {
        return std::nullopt;
    }
    // This field is on the wire even when the flag is 0; its bytes are then read and dropped.
    auto compiled = exchange.receive_field(answer_limit);
    if (!compiled) {
        return std::nullopt;
    }
    answer.out = std::move(*out);
    answer.err = std::move(*err);
    if ((*has_compiled)[0] == 1) {
        answer.compiled = std::move(*compiled);
    }
    return answer;
}

std::string base_name(const std::string& path, std::string_view separators) {
    const std::size_t slash = path.find_last_of(separators);
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string compiled_path(const std::string& source_path) {
    return source_path.ends_with(".py") ? source_path.substr(0, source_path.size() - 3) + ".mpy"
                                        : source_path + ".mpy";
}

bool is_local_pipe_name(std::string_view name) {
    constexpr std::string_view prefix = "\\\\.\\pipe\\";
    if (!name.starts_with(prefix) || name.size() == prefix.size()) {
        return false;
    }
    for (const char c : name.substr(prefix.size())) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!plain) {
            return false;
        }
    }
    return true;
}

}  // namespace kpa::mpy_cross
