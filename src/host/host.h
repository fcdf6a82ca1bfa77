#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Everything that differs between the hosts the tool runs on, in one place. host_posix.cpp and
// host_win32.cpp implement the functions below for their hosts; the pure functions elsewhere
// take these facts as parameters, so one machine's tests can drive every host's row.
namespace kpa::host {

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

// Whether a desktop program on a host of `system` (uname's name) can have no window: on Linux and
// the BSDs, when none of DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM is set to a value by
// `variable` (which gives an environment variable's value, empty when unset). Windows and macOS
// always have their own.
bool lacks_window_system(const std::string& system,
                         const std::function<std::string(const char*)>& variable);

// The program's arguments after its name, as paths: on POSIX argv's own bytes, which need not be
// UTF-8; on Windows the wide command line.
std::vector<std::filesystem::path> program_arguments(int argc, char** argv);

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

// The requests to stop that reach the tool from outside: SIGINT, SIGTERM and SIGHUP on POSIX (the
// terminal's Ctrl-C, a kill, the terminal or the session going away); on Windows the console's
// control events, taken as SIGINT (Ctrl-C, Ctrl-Break) and SIGHUP (the console closed, the user
// logging off, the system shutting down). While an object lives they no longer end the process:
// the handler records the number and writes one byte to a pipe, nothing else, and the run stops at
// its next safe point. Undone when the object goes.
class StopSignals {
public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;
};

// What a Windows console control event asks of a run: the stop signal it stands for (SIGINT for
// Ctrl-C and Ctrl-Break, SIGHUP for the console closed, a log-off or a shutdown; 0 for an event
// the tool leaves to the next handler), and whether the system ends the process as soon as the
// handler returns, so that the handler has to hold it while the run puts everything back.
struct ConsoleStop {
    int signal_number = 0;
    bool ends_on_return = false;
};
ConsoleStop console_stop(unsigned long event);

// The number of the first stop signal that arrived; 0 while none has.
int stop_signal();

// A descriptor that becomes readable when a stop signal arrives, for an event loop to watch; -1
// where the host has none (then stop_signal() is to be polled). Read it empty with
// drain_stop_signal_pipe(); stop_signal() stays set.
int stop_signal_pipe();
void drain_stop_signal_pipe();

// Whether the process's standard error is a terminal, where a line may be written over in place.
bool standard_error_is_terminal();

// How many processors this process may run on: its affinity mask where the host keeps one (Linux:
// sched_getaffinity, so that taskset and a container's CPU set count), otherwise
// std::thread::hardware_concurrency; at least 1.
unsigned usable_processors();

// Run in a compiler child between its start and its program: the child ends when the tool does,
// however the tool ends (Linux: the parent-death signal). Does nothing where the host cannot.
void tie_child_to_parent() noexcept;

// Run in a compiler child before its program: makes it the leader of a process group of its own,
// so that whatever it starts can be ended with it (POSIX). Windows has no process groups of this
// kind; a job object would hold the compiler's children there, and is not built yet.
void lead_own_process_group() noexcept;

// Ends, by SIGKILL, every process left in the group that `leader` leads (see
// lead_own_process_group), the leader included. Does nothing once the group is gone, or where the
// host has no such groups.
void end_process_group(std::int64_t leader) noexcept;

// Run in a child before its program: makes `folder` (a path's own bytes) the working directory,
// ending the child when it cannot.
void enter_folder(const std::string& folder) noexcept;

// Flushes what the system holds of `path` (a file or a folder) to the disk. Throws Error naming it
// and the system's reason.
void sync_to_disk(const std::filesystem::path& path);

// Flushes what the C library and the system hold of an open file to the disk. False with errno set
// when it cannot.
bool sync_file_to_disk(std::FILE* file);

// Moves an open file's position to `offset` bytes from its start, also past 2 GiB where `long` is
// 32 bits. False with errno set when it cannot.
bool seek_file_to(std::FILE* file, std::uint64_t offset);

// Who may write to a folder, as the host keeps it.
struct FolderAccess {
    std::uint32_t mode = 0;   // the permission bits (and the sticky bit)
    std::uint32_t owner = 0;  // the numeric user id
    std::string owner_name;   // "alice (uid 1000)"; the number alone without a name
    std::string group_name;   // "staff (gid 50)"
    // The group is the owner's own: named after the owner, the owner's primary group, and no
    // other member listed (the private group that a umask of 002 leaves writable).
    bool group_is_owners_own = false;
};

// The facts of the folder at `folder` itself (a link is not followed); none where the host keeps
// no POSIX modes (Windows) or the folder cannot be read.
std::optional<FolderAccess> folder_access(const std::filesystem::path& folder);

// Whether the standard input is a terminal, where someone can answer a question.
bool input_is_terminal();

// The effective user of this process, the superuser being 0; 0 on Windows.
std::uint32_t effective_user();

// The file that holds the lock where a folder itself cannot be locked (Windows), inside the folder.
inline constexpr std::string_view windows_lock_file = ".kpa-bundler-lock";

// An advisory lock on a folder, held while the object lives, released by the system when the
// process ends however it ends. POSIX: flock on the folder itself, so nothing is created in it.
class FolderLock {
public:
    explicit FolderLock(const std::filesystem::path& folder);
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    bool held() const { return handle_ != no_handle; }
    // Another process (or another lock of this one) holds the folder.
    bool held_elsewhere() const { return held_elsewhere_; }
    // Why the lock was not taken, with the system's reason; empty when it was.
    const std::string& failure() const { return failure_; }

private:
    static constexpr std::intptr_t no_handle = -1;
    std::intptr_t handle_ = no_handle;
    bool held_elsewhere_ = false;
    std::string failure_;
};

}  // namespace kpa::host
