#include <io.h>
#include <windows.h>

#include <QCoreApplication>
#include <QStringList>
#include <QSysInfo>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <limits>
#include <system_error>
#include <thread>

#include "host/error.h"
#include "host/host.h"
#include "host/paths.h"
#include "host/user_state.h"

namespace kpa::host {

namespace {

std::atomic<int> received_signal{0};

// The console's events in the numbers the POSIX hosts use, so the exit status says the same.
BOOL WINAPI on_console_event(DWORD event) {
    int number = 0;
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            number = 2;  // SIGINT
            break;
        default:
            number = 1;  // SIGHUP: the console closed, log-off, shutdown
            break;
    }
    int none = 0;
    received_signal.compare_exchange_strong(none, number);
    return TRUE;
}

std::string reason(DWORD code) { return std::system_category().message(static_cast<int>(code)); }

std::string text_of(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return {text.begin(), text.end()};
}

}  // namespace

StateFacts current_state_facts() {
    StateFacts facts;
    facts.host = StateHost::windows;
    if (const wchar_t* value = ::_wgetenv(L"LOCALAPPDATA")) {
        facts.app_data = std::filesystem::path(value);
    }
    return facts;
}

HostIdentity current_host() {
    return {"windows", QSysInfo::currentCpuArchitecture().toStdString()};
}

// Windows programs end by exception codes, not signals.
std::string signal_name(int /*number*/) { return {}; }

// argv is in the ANSI code page, which cannot hold every name; Qt reads the wide command line.
std::vector<std::filesystem::path> program_arguments(int /*argc*/, char** /*argv*/) {
    std::vector<std::filesystem::path> arguments;
    const QStringList all = QCoreApplication::arguments();
    for (qsizetype i = 1; i < all.size(); ++i) {
        arguments.push_back(to_path(all[i]));
    }
    return arguments;
}

StopSignals::StopSignals() { SetConsoleCtrlHandler(on_console_event, TRUE); }
StopSignals::~StopSignals() { SetConsoleCtrlHandler(on_console_event, FALSE); }

int stop_signal() { return received_signal.load(); }

// The process's affinity mask would count only its first processor group; the processor count is
// what Windows builds will need first.
bool standard_error_is_terminal() { return ::_isatty(::_fileno(stderr)) != 0; }

unsigned usable_processors() { return std::max(std::thread::hardware_concurrency(), 1u); }

// No descriptor to watch: the dialogs poll stop_signal().
int stop_signal_pipe() { return -1; }
void drain_stop_signal_pipe() {}

// Nothing a child can do for itself here: tying it to the tool takes a job object with
// JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE that the tool assigns the child to, still to be built.
void tie_child_to_parent() noexcept {}

// Not built yet: a job object would hold the compiler's children.
void lead_own_process_group() noexcept {}
void end_process_group(std::int64_t /*leader*/) noexcept {}

// Paths are UTF-16 here and always reach the child whole.
void enter_folder(const std::string& /*folder*/) noexcept {}

void sync_to_disk(const std::filesystem::path& path) {
    const HANDLE handle =
        CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        throw Error("Cannot write " + text_of(path) + " to the disk: " + reason(GetLastError()));
    }
    const BOOL flushed = FlushFileBuffers(handle);
    const DWORD error = GetLastError();
    CloseHandle(handle);
    // Folders cannot be flushed on Windows; their entries are written with the files.
    if (!flushed && error != ERROR_ACCESS_DENIED) {
        throw Error("Cannot write " + text_of(path) + " to the disk: " + reason(error));
    }
}

bool input_is_terminal() { return _isatty(_fileno(stdin)) != 0; }

bool sync_file_to_disk(std::FILE* file) {
    return std::fflush(file) == 0 && ::_commit(::_fileno(file)) == 0;
}

bool seek_file_to(std::FILE* file, std::uint64_t offset) {
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<__int64>::max())) {
        errno = EOVERFLOW;
        return false;
    }
    return ::_fseeki64(file, static_cast<__int64>(offset), SEEK_SET) == 0;
}

// No lock on a folder itself here: a lock file that no one else may open, gone when closed.
FolderLock::FolderLock(const std::filesystem::path& folder) {
    const std::filesystem::path lock_path =
        folder /
        std::filesystem::path(std::u8string(windows_lock_file.begin(), windows_lock_file.end()));
    const HANDLE handle = CreateFileW(lock_path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                      FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        held_elsewhere_ = error == ERROR_SHARING_VIOLATION;
        failure_ = "Cannot lock the folder " + text_of(folder) + ": " + reason(error);
        return;
    }
    handle_ = reinterpret_cast<std::intptr_t>(handle);
}

FolderLock::~FolderLock() {
    if (held()) {
        CloseHandle(reinterpret_cast<HANDLE>(handle_));
    }
}

// Windows keeps access in ACLs, which are not read yet.
std::optional<FolderAccess> folder_access(const std::filesystem::path& /*folder*/) {
    return std::nullopt;
}

std::uint32_t effective_user() { return 0; }

}  // namespace kpa::host
