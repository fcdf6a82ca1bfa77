#include <windows.h>

#include <iostream>
#include <streambuf>
#include <string>

#include "host/console_output.h"

namespace kpa::host {

namespace {

// Writes UTF-8 to a console as UTF-16. A character whose bytes arrive in two writes waits for
// the rest; bytes that are no UTF-8 show as U+FFFD.
class ConsoleBuffer : public std::streambuf {
public:
    explicit ConsoleBuffer(HANDLE console) : console_(console) {}

protected:
    int_type overflow(int_type c) override {
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            const char byte = traits_type::to_char_type(c);
            write(&byte, 1);
        }
        return traits_type::not_eof(c);
    }

    std::streamsize xsputn(const char* text, std::streamsize count) override {
        write(text, static_cast<std::size_t>(count));
        return count;
    }

public:
    // What is left of a character cut short, as U+FFFD.
    void finish() { write(nullptr, 0, true); }

private:
    void write(const char* text, std::size_t count, bool all = false) {
        if (count > 0) {
            pending_.append(text, count);
        }
        const std::size_t whole = all ? pending_.size() : whole_characters();
        if (whole == 0) {
            return;
        }
        const int length =
            MultiByteToWideChar(CP_UTF8, 0, pending_.data(), static_cast<int>(whole), nullptr, 0);
        std::wstring wide(static_cast<std::size_t>(length), L'\0');
        MultiByteToWideChar(CP_UTF8, 0, pending_.data(), static_cast<int>(whole), wide.data(),
                            length);
        pending_.erase(0, whole);
        const wchar_t* next = wide.data();
        DWORD left = static_cast<DWORD>(wide.size());
        while (left > 0) {
            DWORD written = 0;
            if (!WriteConsoleW(console_, next, left, &written, nullptr) || written == 0) {
                return;
            }
            next += written;
            left -= written;
        }
    }

    // The bytes up to the last character that has all its bytes.
    std::size_t whole_characters() const {
        const std::size_t size = pending_.size();
        for (std::size_t back = 1; back <= 4 && back <= size; ++back) {
            const auto byte = static_cast<unsigned char>(pending_[size - back]);
            if ((byte & 0xC0) == 0x80) {
                continue;  // a continuation byte: its lead is further back
            }
            const std::size_t needed = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
            return needed > back ? size - back : size;
        }
        return size;
    }

    HANDLE console_;
    std::string pending_;
};

}  // namespace

struct ConsoleOutput::Stream {
    std::ostream& stream;
    HANDLE console;
    DWORD mode;
    ConsoleBuffer buffer;
    std::streambuf* previous;

    Stream(std::ostream& of, HANDLE handle, DWORD console_mode)
        : stream(of), console(handle), mode(console_mode), buffer(handle) {
        stream.flush();
        SetConsoleMode(console,
                       mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
        previous = stream.rdbuf(&buffer);
    }
    ~Stream() {
        stream.flush();
        buffer.finish();
        stream.rdbuf(previous);
        SetConsoleMode(console, mode);
    }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
};

namespace {

std::unique_ptr<ConsoleOutput::Stream> on_console(std::ostream& stream, DWORD which) {
    const HANDLE handle = GetStdHandle(which);
    DWORD mode = 0;
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE || !GetConsoleMode(handle, &mode)) {
        return nullptr;
    }
    return std::make_unique<ConsoleOutput::Stream>(stream, handle, mode);
}

}  // namespace

ConsoleOutput::ConsoleOutput()
    : output_(on_console(std::cout, STD_OUTPUT_HANDLE)),
      error_(on_console(std::cerr, STD_ERROR_HANDLE)) {}

ConsoleOutput::~ConsoleOutput() = default;

}  // namespace kpa::host
