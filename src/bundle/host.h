#pragma once

#include <filesystem>
#include <string>
#include <vector>

// Everything that differs between the hosts the tool runs on, in one place. host_posix.cpp and
// host_win32.cpp implement the functions below for their hosts; the pure functions elsewhere
// take these facts as parameters, so one machine's tests can drive every host's row.
namespace kpa::bundle {

#ifdef _WIN32
inline constexpr bool built_for_windows = true;
#else
inline constexpr bool built_for_windows = false;
#endif

// The operating system and machine names as uname reports them ("Linux", "aarch64"); Windows is
// "windows".
struct HostIdentity {
    std::string system;
    std::string machine;
};

HostIdentity current_host();

// The program's arguments after its name, as paths: on POSIX argv's own bytes, which need not be
// UTF-8; on Windows the wide command line.
std::vector<std::filesystem::path> program_arguments(int argc, char** argv);

// Points the process's standard output (file descriptor 1, which the programs it starts inherit)
// at its standard error, after flushing what is buffered; returns a duplicate of the standard
// output as it was. Throws Error when the descriptors cannot be duplicated.
int divert_standard_output();

// Flushes and points the standard output back at `saved` (from divert_standard_output), which it
// closes.
void restore_standard_output(int saved);

// How a host writes path texts.
enum class PathStyle { posix, windows };

constexpr PathStyle host_path_style() {
    return built_for_windows ? PathStyle::windows : PathStyle::posix;
}

// How a program that did not exit normally ended: "was ended by signal 9 (Killed)" for a POSIX
// signal, "crashed with exception code 0xC0000005" for a Windows exception.
std::string describe_abnormal_end(int code, bool windows_host = built_for_windows);

// The host's own name for signal `number` ("Killed"); empty where it has none.
std::string signal_name(int number);

}  // namespace kpa::bundle
