#include <io.h>
#include <windows.h>

#include <QCoreApplication>
#include <QStringList>
#include <QSysInfo>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cwchar>
#include <iostream>
#include <limits>
#include <system_error>
#include <thread>

#include "host/error.h"
#include "host/host.h"
#include "host/paths.h"
#include "host/sid_win32.h"
#include "host/user_state.h"

namespace kpa::host {

namespace {

std::atomic<int> received_signal{0};

static_assert(CTRL_C_EVENT == 0 && CTRL_BREAK_EVENT == 1 && CTRL_CLOSE_EVENT == 2 &&
                  CTRL_LOGOFF_EVENT == 5 && CTRL_SHUTDOWN_EVENT == 6,
              "console_stop reads the events by these numbers");

// Runs on a thread the system starts for the event. The console's events stop the run as the
// POSIX signals do, so that the exit status says the same.
BOOL WINAPI on_console_event(DWORD event) {
    const ConsoleStop stop = console_stop(event);
    if (stop.signal_number == 0) {
        return FALSE;
    }
    int none = 0;
    received_signal.compare_exchange_strong(none, stop.signal_number);
    if (stop.ends_on_return) {
        // Returning would end the process mid-run, the work folder and a part file left behind:
        // the run stops at its next safe point, puts everything back and ends the process
        // itself, this thread with it (the system's own limit, a few seconds, still holds).
        Sleep(INFINITE);
    }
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

// No lock on a folder itself here, and a lock file would change the folder's time once removed: a
// named mutex, named after the folder's volume and file number so that every path to the folder
// names the same one, held while it exists. Windows removes it when its last handle closes, the
// process ending included.
FolderLock::FolderLock(const std::filesystem::path& folder) {
    const HANDLE opened =
        CreateFileW(folder.c_str(), FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    BY_HANDLE_FILE_INFORMATION information{};
    const bool known = opened != INVALID_HANDLE_VALUE &&
                       GetFileInformationByHandle(opened, &information) != FALSE;
    const DWORD error = GetLastError();
    if (opened != INVALID_HANDLE_VALUE) {
        CloseHandle(opened);
    }
    if (!known) {
        failure_ = "Cannot lock the folder " + text_of(folder) + ": " + reason(error);
        return;
    }
    wchar_t name[96];
    std::swprintf(name, sizeof name / sizeof name[0], L"Local\\kpa-bundler-lock-%08lx-%08lx%08lx",
                  static_cast<unsigned long>(information.dwVolumeSerialNumber),
                  static_cast<unsigned long>(information.nFileIndexHigh),
                  static_cast<unsigned long>(information.nFileIndexLow));
    const HANDLE mutex = CreateMutexW(nullptr, FALSE, name);
    if (mutex == nullptr) {
        failure_ = "Cannot lock the folder " + text_of(folder) + ": " + reason(GetLastError());
        return;
    }
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(mutex);
        held_elsewhere_ = true;
        failure_ = "Cannot lock the folder " + text_of(folder) + ": " +
                   reason(ERROR_SHARING_VIOLATION);
        return;
    }
    handle_ = reinterpret_cast<std::intptr_t>(mutex);
}

FolderLock::~FolderLock() {
    if (held()) {
        CloseHandle(reinterpret_cast<HANDLE>(handle_));
    }
}

std::uint32_t effective_user() { return current_user_number(); }

}  // namespace kpa::host
