/*
 * Asks a POSIX system for the facts and actions the rest of the program needs: stop signals, child
 * processes, flushing, folder ownership and folder locks. A stop signal travels from the handler
 * into received_signal and, as one byte, into a pipe, so a run can poll the number while an event
 * loop watches the descriptor. The number, the pipe and the saved signal actions are shared by the
 * whole process and outlive any one StopSignals object. Failures come back as exceptions, return
 * values or stored text, except in the child-side helpers, which can only end the child or carry
 * on.
 */
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <system_error>
#include <vector>

#ifdef __linux__
#include <sched.h>
#include <sys/prctl.h>
#endif
#include <thread>

#include "host/error.h"
#include "host/host.h"
#include "host/user_state.h"

namespace kpa::host {

namespace {

// Zero means that no signal has arrived; volatile sig_atomic_t is a type a handler may write while
// the interrupted code reads it.
volatile std::sig_atomic_t received_signal = 0;

constexpr std::array<int, 3> stop_signals = {SIGINT, SIGTERM, SIGHUP};

std::string reason(int number) { return std::generic_category().message(number); }

// Made once and kept for the life of the process: the dialogs' watcher may outlive a run.
int pipe_ends[2] = {-1, -1};

// When pipe fails both ends stay -1, so the handler skips its write and a later call tries again.
// Non-blocking ends matter twice: a full pipe cannot stall the handler, and draining stops once
// the pipe is empty.
void make_pipe() {
    if (pipe_ends[0] >= 0) {
        return;
    }
    if (::pipe(pipe_ends) != 0) {
        pipe_ends[0] = pipe_ends[1] = -1;
        return;
    }
    for (const int end : pipe_ends) {
        ::fcntl(end, F_SETFD, FD_CLOEXEC);
        ::fcntl(end, F_SETFL, ::fcntl(end, F_GETFL) | O_NONBLOCK);
    }
}

// Only what is safe in a handler: the first number is kept, one byte is written.
extern "C" void on_stop_signal(int number) {
    // The write below may change errno just before the interrupted code reads it, so the old value
    // is put back at the end.
    const int saved_errno = errno;
    if (received_signal == 0) {
        received_signal = number;
    }
    if (pipe_ends[1] >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t ignored = ::write(pipe_ends[1], &byte, 1);
    }
    errno = saved_errno;
}

std::array<struct sigaction, stop_signals.size()> previous_actions{};
// StopSignals objects alive: only the outermost installs the handler and puts back what was there
// before, so that one inside another (try around its bundle run) leaves no handler behind.
int stop_signals_depth = 0;

}  // namespace

HostIdentity current_host() {
    // Not QSysInfo: it reports aarch64 as "arm64", and the compiler table is written for uname's
    // names.
    utsname names{};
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

StopSignals::StopSignals() {
    if (stop_signals_depth++ > 0) {
        return;
    }
    // The pipe comes before the handler, so that the first signal caught already finds an end to
    // write to.
    make_pipe();
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    // Interrupted system calls go on: the run looks at the flag at its own safe points.
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < stop_signals.size(); ++i) {
        ::sigaction(stop_signals[i], &action, &previous_actions[i]);
    }
}

StopSignals::~StopSignals() {
    // Only the object that brings the depth back to 0 restores the saved actions; the pipe and the
    // recorded number stay.
    if (--stop_signals_depth > 0) {
        return;
    }
    for (std::size_t i = 0; i < stop_signals.size(); ++i) {
        ::sigaction(stop_signals[i], &previous_actions[i], nullptr);
    }
}

int stop_signal() { return received_signal; }

bool standard_error_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

unsigned usable_processors() {
#ifdef __linux__
    cpu_set_t set;
    CPU_ZERO(&set);
    // When the mask cannot be read, the thread library's count is used below; that may be 0 for
    // unknown, hence the minimum of 1.
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
        return static_cast<unsigned>(CPU_COUNT(&set));
    }
#endif
    return std::max(std::thread::hardware_concurrency(), 1u);
}

int stop_signal_pipe() {
    make_pipe();
    return pipe_ends[0];
}

void drain_stop_signal_pipe() {
    char bytes[64];
    while (pipe_ends[0] >= 0 && ::read(pipe_ends[0], bytes, sizeof(bytes)) > 0) {
    }
}

void tie_child_to_parent() noexcept {
#ifdef __linux__
    // The parent may have gone between the fork and this call: then the signal never comes.
    const pid_t parent = ::getppid();
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) {
        ::_exit(127);
    }
#endif
}

void lead_own_process_group() noexcept { ::setpgid(0, 0); }

// A negative number makes kill address a whole group: leader 4321 becomes -4321. A leader of 1
// would become -1, which means every process that may be signalled.
void end_process_group(std::int64_t leader) noexcept {
    // Never the tool's own group, nor every process the user may signal.
    if (leader > 1 && leader != ::getpgrp()) {
        ::kill(-static_cast<pid_t>(leader), SIGKILL);
    }
}

void enter_folder(const std::string& folder) noexcept {
    if (::chdir(folder.c_str()) != 0) {
        ::_exit(127);
    }
}

void sync_to_disk(const std::filesystem::path& path) {
    // O_NONBLOCK keeps the open from waiting on a FIFO without a writer, and O_NOFOLLOW makes it
    // fail when the last component is a symbolic link. Reading access is enough for fsync and is
    // the only kind a folder can be opened with.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) {
        throw Error("Cannot write " + path.native() + " to the disk: " + reason(errno));
    }
    const int result = ::fsync(fd);
    // Saved at once, since close may overwrite errno.
    const int error = errno;
    ::close(fd);
    // Some file systems cannot sync a folder; what they hold is then as safe as it gets.
    if (result != 0 && error != EINVAL && error != ENOTSUP) {
        throw Error("Cannot write " + path.native() + " to the disk: " + reason(error));
    }
}

bool input_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }

bool sync_file_to_disk(std::FILE* file) {
    // The C library's buffer has to reach the system first, because fsync writes out only what the
    // system already holds.
    return std::fflush(file) == 0 && ::fsync(::fileno(file)) == 0;
}

bool seek_file_to(std::FILE* file, std::uint64_t offset) {
    // An offset beyond off_t would change value in the cast below; with a 32-bit off_t, 3 GiB
    // would turn negative.
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        errno = EOVERFLOW;
        return false;
    }
    return ::fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
}

StateFacts current_state_facts() {
    StateFacts facts;
#ifdef __APPLE__
    facts.host = StateHost::macos;
#endif
    if (const char* value = std::getenv("XDG_STATE_HOME")) {
        facts.xdg_state_home = value;
    }
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    // The home folder comes from the effective user's account entry, not from HOME. A user without
    // an entry gives result 0 with found still null, so both are checked.
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr) {
        facts.account_home = found->pw_dir;
    }
    return facts;
}

std::optional<FolderAccess> folder_access(const std::filesystem::path& folder) {
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        return std::nullopt;
    }
    FolderAccess access;
    // The mask drops the file type and keeps the set-id, sticky and permission bits: 041777
    // becomes 01777.
    access.mode = static_cast<std::uint32_t>(info.st_mode & 07777);
    access.owner = static_cast<std::uint32_t>(info.st_uid);
    const std::string owner_number = "uid " + std::to_string(info.st_uid);
    const std::string group_number = "gid " + std::to_string(info.st_gid);
    access.owner_name = owner_number;
    access.group_name = group_number;
    std::vector<char> buffer(16384);
    passwd user{};
    passwd* found_user = nullptr;
    std::string user_name;
    gid_t primary_group = 0;
    if (::getpwuid_r(info.st_uid, &user, buffer.data(), buffer.size(), &found_user) == 0 &&
        found_user != nullptr && found_user->pw_name != nullptr) {
        // Copied out because the group lookup below reuses the buffer that holds this name.
        user_name = found_user->pw_name;
        primary_group = found_user->pw_gid;
        access.owner_name = user_name + " (" + owner_number + ")";
    }
    group entry{};
    group* found_group = nullptr;
    if (::getgrgid_r(info.st_gid, &entry, buffer.data(), buffer.size(), &found_group) == 0 &&
        found_group != nullptr && found_group->gr_name != nullptr) {
        const std::string name = found_group->gr_name;
        access.group_name = name + " (" + group_number + ")";
        bool others_listed = false;
        for (char** member = found_group->gr_mem; member != nullptr && *member != nullptr;
             ++member) {
            // The owner's own name in the member list does not count as another member.
            others_listed = others_listed || user_name != *member;
        }
        // For user dev with primary group dev, a folder of that group gives true while the list is
        // empty or names dev alone; one further member makes it false.
        access.group_is_owners_own = !user_name.empty() && name == user_name &&
                                     primary_group == info.st_gid && !others_listed;
    }
    return access;
}

std::uint32_t effective_user() { return static_cast<std::uint32_t>(::geteuid()); }

FolderLock::FolderLock(const std::filesystem::path& folder) {
    // O_CLOEXEC matters for the lock too: flock belongs to the open file, so a descriptor
    // inherited by a started program would keep the folder locked after this object is gone.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        failure_ = "Cannot lock the folder " + folder.native() + ": " + reason(errno);
        return;
    }
    // LOCK_NB reports a taken lock at once instead of waiting. A second FolderLock in this process
    // opens the folder anew and therefore conflicts as another process would.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        held_elsewhere_ = error == EWOULDBLOCK;
        failure_ = "Cannot lock the folder " + folder.native() + ": " + reason(error);
        return;
    }
    handle_ = fd;
}

FolderLock::~FolderLock() {
    if (held()) {
        ::close(static_cast<int>(handle_));
    }
}

}  // namespace kpa::host
