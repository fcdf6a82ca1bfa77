// tlhelp32.h needs windows.h before it.
// clang-format off
#include <windows.h>
#include <tlhelp32.h>
// clang-format on

#include <map>
#include <mutex>

#include "host/host.h"
#include "host/process_tree.h"

namespace kpa::host {

namespace {

// The job of each tree, by its first process's id. The tool holds the only handle to a job: when
// it closes, by end_process_group or by the tool's end, the system ends what is left in it.
std::mutex jobs_mutex;
std::map<std::int64_t, HANDLE>& jobs() {
    static std::map<std::int64_t, HANDLE> held;
    return held;
}

HANDLE kill_on_close_job() {
    const HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (job == nullptr) {
        return nullptr;
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        CloseHandle(job);
        return nullptr;
    }
    return job;
}

// Lets the suspended process `id` run: its one thread is resumed.
void resume_process(DWORD id) {
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return;
    }
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID != id) {
            continue;
        }
        if (const HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID)) {
            ResumeThread(thread);
            CloseHandle(thread);
        }
    }
    CloseHandle(snapshot);
}

}  // namespace

// Suspended until it is in its job, so that nothing it starts escapes it. On a console of its own
// that shows no window: the user's Ctrl-C or closed console is the tool's to act on, and a child
// that died of it first would be told as a failed compile.
void prepare_process_tree(QProcess& process, bool /*tie_to_tool*/, const std::string& /*folder*/) {
    process.setCreateProcessArgumentsModifier([](QProcess::CreateProcessArguments* arguments) {
        arguments->flags |= CREATE_SUSPENDED | CREATE_NO_WINDOW;
    });
}

void hold_process_tree(QProcess& process) {
    const DWORD id = static_cast<DWORD>(process.processId());
    if (id == 0) {
        return;
    }
    if (const HANDLE job = kill_on_close_job()) {
        const HANDLE child = OpenProcess(PROCESS_SET_QUOTA | PROCESS_TERMINATE, FALSE, id);
        if (child != nullptr && AssignProcessToJobObject(job, child)) {
            const std::lock_guard lock(jobs_mutex);
            jobs()[id] = job;
        } else {
            // Not held: the process still runs, and QProcess can end it, but not its children.
            CloseHandle(job);
        }
        if (child != nullptr) {
            CloseHandle(child);
        }
    }
    resume_process(id);
}

// What a POSIX child does for itself before its program, the job object does here.
void tie_child_to_parent() noexcept {}
void lead_own_process_group() noexcept {}
void enter_folder(const std::string& /*folder*/) noexcept {}

void end_process_group(std::int64_t leader) noexcept {
    HANDLE job = nullptr;
    {
        const std::lock_guard lock(jobs_mutex);
        const auto found = jobs().find(leader);
        if (found == jobs().end()) {
            return;
        }
        job = found->second;
        jobs().erase(found);
    }
    TerminateJobObject(job, 1);
    CloseHandle(job);
}

}  // namespace kpa::host
