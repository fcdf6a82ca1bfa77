// mpy-cross for this host: compiles one MicroPython source to bytecode.
//   mpy-cross-<host> /full/path/to/module.py
// writes /full/path/to/module.mpy (a new file: it never writes over nor through what stands there),
// the compiler's output on standard output and its diagnostics on standard error, and exits with
// the compiler's status.
//
// When its environment names the bundler's compile server (KPA_MPY_CROSS_SOCKET and
// KPA_MPY_CROSS_KEY), it sends the source there (the framing is described in
// compile_server.cjs). Without a server, or when the server cannot be reached, is not this user's,
// breaks off or stalls, it runs launcher.cjs beside it with Node.js, which gives the same bytes.
// How long it waits for the server is the tool's to say, in KPA_MPY_CROSS_TIMES (Waits below).
// No Qt and no iostreams, so that it starts in about a millisecond.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;

// What differs by host: the program's own path, the local endpoint, its peer, starting Node.js.
namespace host {

constexpr char separator = '/';

// The running program's path with links resolved; empty when the host cannot tell.
std::string executable_path() {
#if defined(__APPLE__)
    std::uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::string path(size, '\0');
    if (_NSGetExecutablePath(path.data(), &size) != 0) {
        return {};
    }
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
        return {};
    }
    std::string result(resolved);
    std::free(resolved);
    return result;
#else
    std::string path(4096, '\0');
    const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= path.size()) {
        return {};
    }
    path.resize(static_cast<std::size_t>(length));
    return path;
#endif
}

int milliseconds_left(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int fd() const { return fd_; }

private:
    int fd_;
};

// A stream connected to the local endpoint at `path`, or none.
std::optional<int> connect_local(const std::string& path, Clock::time_point deadline) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(address.sun_path)) {
        return std::nullopt;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) {
        return std::nullopt;
    }
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#if defined(SO_NOSIGPIPE)
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
    // A full backlog makes connect wait, for as long as the send timeout allows.
    const int wait = std::max(milliseconds_left(deadline), 1);  // 0 would mean no limit
    timeval timeout{wait / 1000, (wait % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    return fd;
}

// True when the process at the other end runs as this program's user.
bool peer_is_own_user(int fd) {
#if defined(SO_PEERCRED)
    ucred peer{};
    socklen_t size = sizeof peer;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::geteuid();
#else
    uid_t uid = 0;
    gid_t gid = 0;
    return ::getpeereid(fd, &uid, &gid) == 0 && uid == ::geteuid();
#endif
}

enum class Transfer { done, broken, timed_out };

Transfer wait_for(int fd, short events, Clock::time_point deadline) {
    pollfd watched{fd, events, 0};
    for (;;) {
        const int ready = ::poll(&watched, 1, milliseconds_left(deadline));
        if (ready > 0) {
            return Transfer::done;
        }
        if (ready == 0) {
            return Transfer::timed_out;
        }
        if (errno != EINTR) {
            return Transfer::broken;
        }
    }
}

Transfer send_all(int fd, const std::string& bytes, Clock::time_point deadline) {
#if defined(MSG_NOSIGNAL)
    const int flags = MSG_NOSIGNAL;  // a server gone away must not end this program
#else
    const int flags = 0;  // SO_NOSIGPIPE does it
#endif
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t count = ::send(fd, bytes.data() + sent, bytes.size() - sent, flags);
        if (count > 0) {
            sent += static_cast<std::size_t>(count);
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (const Transfer waited = wait_for(fd, POLLOUT, deadline); waited != Transfer::done) {
                return waited;
            }
        } else if (errno != EINTR) {
            return Transfer::broken;
        }
    }
    return Transfer::done;
}

Transfer receive_exactly(int fd, char* into, std::size_t size, Clock::time_point deadline) {
    std::size_t received = 0;
    while (received < size) {
        const ssize_t count = ::recv(fd, into + received, size - received, 0);
        if (count > 0) {
            received += static_cast<std::size_t>(count);
        } else if (count == 0) {
            return Transfer::broken;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (const Transfer waited = wait_for(fd, POLLIN, deadline); waited != Transfer::done) {
                return waited;
            }
        } else if (errno != EINTR) {
            return Transfer::broken;
        }
    }
    return Transfer::done;
}

std::optional<std::string> read_whole_file(const std::string& path, std::size_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    struct stat info {};
    std::optional<std::string> bytes;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
        static_cast<std::uint64_t>(info.st_size) <= limit) {
        bytes.emplace();
        char buffer[65536];
        for (;;) {
            const ssize_t count = ::read(fd, buffer, sizeof buffer);
            if (count > 0) {
                bytes->append(buffer, static_cast<std::size_t>(count));
            } else if (count == 0) {
                break;
            } else if (errno != EINTR) {
                bytes.reset();
                break;
            }
        }
    }
    ::close(fd);
    return bytes && bytes->size() <= limit ? bytes : std::nullopt;
}

bool write_all(int fd, const char* bytes, std::size_t size) {
    while (size > 0) {
        const ssize_t count = ::write(fd, bytes, size);
        if (count > 0) {
            bytes += count;
            size -= static_cast<std::size_t>(count);
        } else if (count < 0 && errno != EINTR) {
            return false;
        }
    }
    return true;
}

// Created here and now, with mode 0666 less the umask, or not at all: whatever stands in the way
// (a link swapped in included) is left alone. A write cut short takes its own file away again.
bool write_new_file(const std::string& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        return false;
    }
    const bool written = write_all(fd, bytes.data(), bytes.size());
    if (::close(fd) != 0 || !written) {
        ::unlink(path.c_str());
        return false;
    }
    return true;
}

void print(int stream, const std::string& text) { write_all(stream, text.data(), text.size()); }

[[noreturn]] void fail(const std::string& message) {
    print(STDERR_FILENO, "mpy-cross: " + message + "\n");
    std::_Exit(2);
}

// Runs `node` from the PATH with `arguments` in place of this program: its streams and exit
// status become this program's.
[[noreturn]] void run_node(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    std::string program = "node";
    argv.push_back(program.data());
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    ::execvp("node", argv.data());
    if (errno == ENOENT) {
        fail("Node.js (`node`) is needed to run this compiler; install it");
    }
    fail(std::string("cannot run Node.js (`node`): ") + std::strerror(errno));
}

}  // namespace host

constexpr std::size_t source_limit = 64u << 20;
constexpr std::size_t answer_limit = 256u << 20;

// How long to wait for the server. `queue`: from the connect to the moment a compiler of the
// server takes the request up (the server starts as many compilers as the tool runs programs at
// once, so only their start on a loaded machine is waited for). `answer`, and `per_256k` more for
// every 256 KiB of the source: from that moment on (a warm compile takes milliseconds; the wait
// covers a loaded machine and the largest sources). The tool that started the server may set them
// in KPA_MPY_CROSS_TIMES as "queue answer per_256k" in milliseconds; anything else there leaves
// these.
struct Waits {
    std::chrono::milliseconds queue{10000};
    std::chrono::milliseconds answer{5000};
    std::chrono::milliseconds per_256k{1000};
};

// A whole number of milliseconds up to an hour, and the text after it.
std::optional<std::chrono::milliseconds> read_wait(const char*& text) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (end == text || errno != 0 || *text == '-' || *text == '+' || value > 3600000) {
        return std::nullopt;
    }
    text = end;
    return std::chrono::milliseconds(value);
}

Waits server_waits() {
    const char* text = std::getenv("KPA_MPY_CROSS_TIMES");
    if (text == nullptr) {
        return {};
    }
    const auto queue = read_wait(text);
    if (!queue || *text != ' ') {
        return {};
    }
    ++text;
    const auto answer = read_wait(text);
    if (!answer || *text != ' ') {
        return {};
    }
    ++text;
    const auto per_256k = read_wait(text);
    if (!per_256k || *text != '\0') {
        return {};
    }
    return {*queue, *answer, *per_256k};
}

Clock::time_point queue_deadline(const Waits& waits) { return Clock::now() + waits.queue; }

Clock::time_point deadline_for(const Waits& waits, std::size_t source_size) {
    return Clock::now() + waits.answer +
           waits.per_256k * static_cast<long long>(source_size / (256 * 1024));
}

std::string base_name(const std::string& path) {
    const std::size_t slash = path.rfind(host::separator);
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string compiled_path(const std::string& source_path) {
    return source_path.ends_with(".py") ? source_path.substr(0, source_path.size() - 3) + ".mpy"
                                        : source_path + ".mpy";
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

struct Answer {
    std::int32_t status = 0;
    std::string out;
    std::string err;
    std::optional<std::string> compiled;
};

class Exchange {
public:
    Exchange(int fd, Clock::time_point deadline) : fd_(fd), deadline_(deadline) {}

    bool send(const std::string& bytes) { return settle(host::send_all(fd_, bytes, deadline_)); }

    std::optional<std::string> receive(std::size_t size) {
        std::string bytes(size, '\0');
        if (!settle(host::receive_exactly(fd_, bytes.data(), size, deadline_))) {
            return std::nullopt;
        }
        return bytes;
    }

    std::optional<std::uint32_t> receive_length(std::size_t limit) {
        const auto bytes = receive(4);
        if (!bytes || read_length(bytes->data()) > limit) {
            return std::nullopt;
        }
        return read_length(bytes->data());
    }

    std::optional<std::string> receive_field(std::size_t limit) {
        const auto length = receive_length(limit);
        return length ? receive(*length) : std::nullopt;
    }

    void set_deadline(Clock::time_point deadline) { deadline_ = deadline; }

private:
    static bool settle(host::Transfer transfer) { return transfer == host::Transfer::done; }

    int fd_;
    Clock::time_point deadline_;
};

std::optional<Answer> ask(Exchange& exchange, const Waits& waits, const std::string& key,
                          const std::string& name, const std::string& source) {
    std::string request = "KPQ1";
    append_field(request, key);
    append_field(request, name);
    append_field(request, source);
    if (!exchange.send(request)) {
        return std::nullopt;
    }
    const auto taken = exchange.receive(4);
    if (!taken || *taken != "KPT1") {
        return std::nullopt;
    }
    exchange.set_deadline(deadline_for(waits, source.size()));
    const auto head = exchange.receive(8);
    if (!head || head->compare(0, 4, "KPA1") != 0) {
        return std::nullopt;
    }
    Answer answer;
    answer.status = static_cast<std::int32_t>(read_length(head->data() + 4));
    auto out = exchange.receive_field(answer_limit);
    auto err = out ? exchange.receive_field(answer_limit) : std::nullopt;
    const auto has_compiled = err ? exchange.receive(1) : std::nullopt;
    auto compiled = has_compiled ? exchange.receive_field(answer_limit) : std::nullopt;
    if (!compiled) {
        return std::nullopt;
    }
    answer.out = std::move(*out);
    answer.err = std::move(*err);
    if ((*has_compiled)[0] != 0) {
        answer.compiled = std::move(*compiled);
    }
    return answer;
}

// The exit status after the server has compiled `source_path`; none when it could not.
std::optional<int> compile_with_server(const std::string& source_path) {
    const char* socket_path = std::getenv("KPA_MPY_CROSS_SOCKET");
    const char* key = std::getenv("KPA_MPY_CROSS_KEY");
    const std::string name = base_name(source_path);
    if (socket_path == nullptr || key == nullptr || *socket_path == '\0' || name.empty()) {
        return std::nullopt;
    }
    // What cannot be read is left to the launcher, which says why in its own words.
    const std::optional<std::string> source = host::read_whole_file(source_path, source_limit);
    if (!source) {
        return std::nullopt;
    }
    const Waits waits = server_waits();
    const Clock::time_point deadline = queue_deadline(waits);
    const std::optional<int> fd = host::connect_local(socket_path, deadline);
    if (!fd) {
        return std::nullopt;
    }
    const host::Socket connection(*fd);
    if (!host::peer_is_own_user(connection.fd())) {
        return std::nullopt;
    }
    Exchange exchange(connection.fd(), deadline);
    // A slow answer is this source's alone: the endpoint stays for the others, and the tool
    // that owns it replaces a server that has died.
    const std::optional<Answer> answer = ask(exchange, waits, key, name, *source);
    if (!answer) {
        return std::nullopt;
    }
    if (answer->compiled && !host::write_new_file(compiled_path(source_path), *answer->compiled)) {
        return std::nullopt;
    }
    host::print(STDOUT_FILENO, answer->out);
    host::print(STDERR_FILENO, answer->err);
    return answer->status;
}

[[noreturn]] void run_launcher(const char* program, const std::vector<std::string>& arguments) {
    std::string self = host::executable_path();
    if (self.empty()) {
        self = program;
    }
    const std::size_t slash = self.rfind(host::separator);
    const std::string launcher =
        (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + host::separator +
        "launcher.cjs";
    if (::access(launcher.c_str(), R_OK) != 0) {
        host::fail("cannot find " + launcher + ": " + std::strerror(errno));
    }
    std::vector<std::string> node_arguments{launcher};
    node_arguments.insert(node_arguments.end(), arguments.begin(), arguments.end());
    host::run_node(node_arguments);
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    if (arguments.size() == 1) {
        if (const std::optional<int> status = compile_with_server(arguments[0])) {
            return *status;
        }
    }
    run_launcher(argv[0], arguments);
}
