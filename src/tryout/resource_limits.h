#pragma once

#include <chrono>
#include <cstdint>

namespace kpa::tryout {

// Run in the sandbox's child before its program: the processor time and the data memory
// (RLIMIT_DATA, which WebAssembly's reserved address space does not count against) it may use,
// past which the system ends it. Does nothing where the host has no such limits.
void limit_child(std::chrono::seconds cpu_time, std::uint64_t data_bytes) noexcept;

}  // namespace kpa::tryout
