#pragma once

#include <QProcess>
#include <chrono>
#include <cstdint>
#include <functional>

namespace kpa::tryout {

// Run in the sandbox's child before its program: the processor time and the data memory
// (RLIMIT_DATA, which WebAssembly's reserved address space does not count against) it may use,
// past which the system ends it. Does nothing where the host has no such limits.
void limit_child(std::chrono::seconds cpu_time, std::uint64_t data_bytes) noexcept;

// Has `in_child` run in the sandbox's child between its start and its program (POSIX). Windows
// starts no sandbox.
void prepare_sandbox_child(QProcess& process, std::function<void()> in_child);

}  // namespace kpa::tryout
