#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client_protocol.h"

// What the compiler program needs of its host, every path and text in UTF-8: one twin for POSIX
// (a Unix-domain socket) and one for Windows (a named pipe).
namespace kpa::mpy_cross::host {

// The characters that end a folder's name in a path.
std::string_view path_separators();

// The program's arguments after its own name.
std::vector<std::string> arguments(int argc, char** argv);

// The folder of the running program, links resolved; empty when the host cannot tell.
std::string executable_folder();

// A connection to the server at `endpoint`, made by `deadline`, to a server run by this
// program's user; none otherwise.
std::unique_ptr<Channel> connect_to_server(const std::string& endpoint, Clock::time_point deadline);

// The whole of the regular file at `path` when it holds at most `limit` bytes.
std::optional<std::string> read_whole_file(const std::string& path, std::size_t limit);

// Writes `bytes` to `path` as a new file or not at all: whatever stands there (a link swapped in
// included) is left alone, and a write cut short takes its own file away again.
bool write_new_file(const std::string& path, const std::string& bytes);

// Why the file at `path` cannot be read; empty when it can.
std::string unreadable(const std::string& path);

void print_output(const std::string& bytes);
void print_diagnostics(const std::string& bytes);

// Ends the program with status 2 after saying `message`.
[[noreturn]] void fail(const std::string& message);

// Runs Node.js (the one in `folder` first where the host carries one there) with `arguments`
// in place of this program: its streams and exit status become this program's.
[[noreturn]] void run_node(const std::string& folder, const std::vector<std::string>& arguments);

}  // namespace kpa::mpy_cross::host
