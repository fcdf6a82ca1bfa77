#pragma once

#include <string>

namespace kpa::tryout {

// A seccomp program (classic BPF, as bwrap's --seccomp reads it) that lets the sandbox's Node.js
// start threads but no process: fork and vfork fail with EPERM, clone without CLONE_THREAD too,
// and clone3, whose flags a filter cannot read, with ENOSYS, so that the C library starts its
// threads with clone. The package's code could otherwise start copies of Node.js, each with its
// own memory limit. Empty where the host has no seccomp (then the sandbox goes without it).
std::string no_new_processes_filter();

// A seccomp program in a file of its own in memory, for bwrap to read (--seccomp FD): its
// descriptor is closed on exec but in the child it is passed to. -1 where it cannot be made.
class FilterFile {
public:
    explicit FilterFile(const std::string& program);
    ~FilterFile();
    FilterFile(const FilterFile&) = delete;
    FilterFile& operator=(const FilterFile&) = delete;

    int fd() const { return fd_; }
    // Run in the child before bwrap: the descriptor stays open across its exec.
    void pass_to_child() const noexcept;

private:
    int fd_ = -1;
};

}  // namespace kpa::tryout
