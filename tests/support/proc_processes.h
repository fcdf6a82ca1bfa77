#pragma once

#include <filesystem>
#include <optional>
#include <string>

// What Linux's /proc tells of this process's children, for tests that signal the compile server
// by its process id.
namespace kpa::test {

// A /proc file's bytes; empty for a process gone meanwhile, also between the open and the read.
std::string read_proc(const std::filesystem::path& path);

// The process's state letter (R, S, T, Z, ...); none once it is gone.
std::optional<char> process_state(long long pid);

// Gone, or a zombie that nothing runs in any more.
bool has_ended(long long pid);

// The compile server this process started: its child running compile_server.cjs; 0 when none
// runs.
long long compile_server_child();

}  // namespace kpa::test
