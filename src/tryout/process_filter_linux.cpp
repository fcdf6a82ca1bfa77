/*
 * Builds the seccomp program as raw bytes and puts such bytes into an anonymous memory file that a
 * child process can inherit. The program is a straight list of BPF instructions whose jumps go
 * forward by counted steps, so adding or removing an instruction means recounting the jumps that
 * cross it. An empty program, or a failure to make the file, leaves the descriptor at -1, which
 * the other methods take as nothing to do.
 */
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <vector>

#include "tryout/process_filter.h"

namespace kpa::tryout {

namespace {

#if defined(__x86_64__)
constexpr __u32 native_architecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr __u32 native_architecture = AUDIT_ARCH_AARCH64;
#else
// Zero marks a processor the filter has no system call rules for; no_new_processes_filter then
// returns an empty program.
constexpr __u32 native_architecture = 0;
#endif

constexpr __u32 allow = SECCOMP_RET_ALLOW;
constexpr __u32 refuse = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);
constexpr __u32 unknown = SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA);

sock_filter statement(__u16 code, __u32 k) { return BPF_STMT(code, k); }
sock_filter jump(__u16 code, __u32 k, __u8 if_true, __u8 if_false) {
    return BPF_JUMP(code, k, if_true, if_false);
}

}  // namespace

std::string no_new_processes_filter() {
    if (native_architecture == 0) {
        return {};
    }
    // The two numbers of a jump are the instructions skipped when the test holds and when it does
    // not. With 0, 4 a call other than clone skips the load, the flag test and both returns,
    // landing on the last allow.
    std::vector<sock_filter> program = {
        // Another architecture's calls (x86-64's 32-bit ones) are refused whole.
        statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        jump(BPF_JMP | BPF_JEQ | BPF_K, native_architecture, 1, 0),
        statement(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
#if defined(__x86_64__)
        // The x32 calls, which share the architecture.
        jump(BPF_JMP | BPF_JGE | BPF_K, 0x40000000, 0, 1),
        statement(BPF_RET | BPF_K, refuse),
        jump(BPF_JMP | BPF_JEQ | BPF_K, __NR_fork, 0, 1),
        statement(BPF_RET | BPF_K, refuse),
        jump(BPF_JMP | BPF_JEQ | BPF_K, __NR_vfork, 0, 1),
        statement(BPF_RET | BPF_K, refuse),
#endif
        jump(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 0, 1),
        statement(BPF_RET | BPF_K, unknown),
        jump(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 0, 4),
        // clone's flags, its first argument (the low word holds CLONE_THREAD).
        statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        jump(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 0, 1),
        statement(BPF_RET | BPF_K, allow),
        statement(BPF_RET | BPF_K, refuse),
        statement(BPF_RET | BPF_K, allow),
    };
    // The kernel's sock_filter array is handed over as it lies in memory, without a header or
    // count.
    return std::string(reinterpret_cast<const char*>(program.data()),
                       program.size() * sizeof(sock_filter));
}

FilterFile::FilterFile(const std::string& program) {
    if (program.empty()) {
        return;
    }
    fd_ = ::memfd_create("kpa-try-seccomp", MFD_CLOEXEC);
    if (fd_ < 0) {
        return;
    }
    std::size_t written = 0;
    // A write may take fewer bytes than asked, so the loop goes on from where it stopped. Half a
    // program is never kept.
    while (written < program.size()) {
        const ssize_t done = ::write(fd_, program.data() + written, program.size() - written);
        if (done <= 0) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
        written += static_cast<std::size_t>(done);
    }
    ::lseek(fd_, 0, SEEK_SET);
}

FilterFile::~FilterFile() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

// The close-on-exec flag belongs to the process's own descriptor table, so clearing it in the
// child leaves the parent's descriptor as it was.
void FilterFile::pass_to_child() const noexcept {
    if (fd_ >= 0) {
        ::fcntl(fd_, F_SETFD, 0);
    }
}

}  // namespace kpa::tryout
