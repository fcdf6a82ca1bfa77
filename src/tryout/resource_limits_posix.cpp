/*
 * Sets the limits inside the forked child, through the hook QProcess calls there before it
 * executes the program.
 */
#include <sys/resource.h>
#include <unistd.h>

#include "tryout/resource_limits.h"

namespace kpa::tryout {

void limit_child(std::chrono::seconds cpu_time, std::uint64_t data_bytes) noexcept {
    const auto cpu = static_cast<rlim_t>(cpu_time.count());
    // Soft and hard limits are equal, so an unprivileged program cannot raise its own allowance.
    const rlimit processor{cpu, cpu};
    const rlimit data{static_cast<rlim_t>(data_bytes), static_cast<rlim_t>(data_bytes)};
    if (setrlimit(RLIMIT_CPU, &processor) != 0 || setrlimit(RLIMIT_DATA, &data) != 0) {
        // A child that cannot be limited does not run.
        _exit(126);
    }
}

void prepare_sandbox_child(QProcess& process, std::function<void()> in_child) {
    process.setChildProcessModifier(std::move(in_child));
}

}  // namespace kpa::tryout
