#pragma once

#include <memory>

// The tool's text on a console: UTF-8, with the line wipes of a terminal.
namespace kpa::host {

// While it lives, a console that standard output or standard error reaches shows the tool's
// UTF-8 text as it is, and the progress line's wipe (ESC [ K) wipes. On Windows the streams write
// to such a console as UTF-16, whole characters at a time (the C library would pass the bytes
// through the ANSI code page), with the console's terminal sequences turned on; the console's
// modes are put back when the object goes. Text to a file or a pipe stays the same bytes.
// Nothing on POSIX, whose terminals take the bytes as they are.
class ConsoleOutput {
public:
    ConsoleOutput();
    ~ConsoleOutput();
    ConsoleOutput(const ConsoleOutput&) = delete;
    ConsoleOutput& operator=(const ConsoleOutput&) = delete;

    struct Stream;

private:
    std::unique_ptr<Stream> output_;
    std::unique_ptr<Stream> error_;
};

}  // namespace kpa::host
