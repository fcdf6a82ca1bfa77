/*
 * Answers host questions through POSIX calls and redirects descriptor 1. The descriptor from
 * divert_standard_output must go to restore_standard_output, which closes it.
 */
#include <string.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <system_error>

#include "bundle/error.h"
#include "bundle/host.h"

namespace kpa::bundle {

HostIdentity current_host() {
    // Not QSysInfo: it reports aarch64 as "arm64", and the compiler table is written for uname's
    // names.
    utsname names{};
    // On failure both names are empty; nothing is thrown.
    if (uname(&names) != 0) {
        return {};
    }
    return {names.sysname, names.machine};
}

std::string signal_name(int number) {
    const char* name = ::strsignal(number);
    return name != nullptr ? std::string(name) : std::string();
}

std::vector<std::filesystem::path> program_arguments(int argc, char** argv) {
    std::vector<std::filesystem::path> arguments;
    for (int i = 1; i < argc; ++i) {
        arguments.emplace_back(argv[i]);
    }
    return arguments;
}

int divert_standard_output() {
    // Text still buffered would otherwise come out at the new target.
    std::cout.flush();
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    if (saved < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        // errno is kept before close, which may overwrite it.
        const std::error_code error(errno, std::generic_category());
        // When dup worked but dup2 failed, the copy would otherwise leak.
        if (saved >= 0) {
            ::close(saved);
        }
        throw Error("Cannot send the standard output to the standard error: " + error.message());
    }
    return saved;
}

void restore_standard_output(int saved) {
    // Text buffered while diverted has to reach standard error before the switch back.
    std::cout.flush();
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
}

}  // namespace kpa::bundle
