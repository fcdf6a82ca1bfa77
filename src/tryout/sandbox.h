#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The sandbox the package's code runs in: the port's bridge to JavaScript (`import js`) reaches
// all of Node.js, its file system and network included, so Node.js itself is shut in. On Linux
// bubblewrap makes it: no network, no other process, no file but the runtime's own, read-only.
// The host's facts are parameters, so that one machine's tests drive every row.
namespace kpa::tryout {

// What the sandbox holds: Node.js, the files its loader opens, and the runtime folder (the runner
// and the MicroPython port).
struct SandboxFacts {
    std::filesystem::path bwrap;
    std::filesystem::path node;                    // links resolved
    std::vector<std::filesystem::path> libraries;  // as the loader names them (see libraries_in)
    bool loader_cache = false;                     // /etc/ld.so.cache is there
    std::filesystem::path runtime;
    int filter_fd = -1;  // a seccomp program for bwrap to read (see process_filter.h); -1: none
};

// What the package's code may spend.
struct Limits {
    std::chrono::seconds time{10};                  // wall clock, from the start of Node.js
    std::uint64_t heap_bytes = 16 * 1024 * 1024;    // MicroPython's own heap
    unsigned javascript_mib = 128;                  // Node.js's --max-old-space-size
    std::uint64_t data_bytes = 1024 * 1024 * 1024;  // RLIMIT_DATA: WebAssembly memory, buffers
};

// The processor time the sandbox may use: the wall-clock limit and a second for Node.js's own
// threads, so that the clock ends a loop first and this ends whatever escapes the clock.
std::chrono::seconds cpu_time_limit(const Limits& limits);

// Where the runtime folder appears inside the sandbox.
inline constexpr std::string_view sandbox_runtime = "/kpa-try";

// bwrap's arguments (after the program's name) that run the runner in the sandbox.
std::vector<std::string> sandbox_arguments(const SandboxFacts& facts, const Limits& limits);

// The files the loader opens for a program, from `ldd PROGRAM`'s output: each library's path as
// the loader names it (a link is bound as the loader meets it), the loader's own included.
std::vector<std::filesystem::path> libraries_in(std::string_view ldd_output);

// Node.js's major version from `node --version` ("v20.11.1"), if the text is one.
std::optional<int> node_major_version(std::string_view version_output);

// The oldest Node.js the port runs on.
inline constexpr int oldest_node = 16;

// Why `try` cannot run its sandbox on a host of `system` (uname's name); empty where it can.
std::string sandbox_unsupported(std::string_view system);

}  // namespace kpa::tryout
