// kpa-binfmt-run MACHINE EMULATOR PROGRAM [ARGUMENT...]
//
// Runs PROGRAM, an ELF program for MACHINE (aarch64 or arm), and every program it starts in turn,
// under EMULATOR (qemu-user), as a machine of that kind would run them: in a user namespace of its
// own whose binfmt_misc hands MACHINE's programs to EMULATOR. Nothing outside the namespace
// changes: the machine's own binfmt_misc, if it has one, is left as it is. Exits 125, saying why,
// when the kernel cannot give the namespace its own binfmt_misc (before Linux 6.7); else PROGRAM
// takes its place (same process, same exit status, same signals).

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>

namespace {

constexpr int cannot_here = 125;

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

int fail(const std::string& what) {
    std::cerr << "kpa-binfmt-run: " << what << ": " << std::strerror(errno) << "\n";
    return cannot_here;
}

bool write_whole(const char* path, const std::string& text) {
    const Descriptor file(::open(path, O_WRONLY | O_CLOEXEC));
    return file.get() >= 0 &&
           ::write(file.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// The ELF header fields that name a little-endian executable or shared object for the machine:
// class, byte order, version, type (the mask lets 2 and 3 through) and e_machine.
struct ElfPattern {
    std::string_view machine;
    std::string_view magic;
    std::string_view mask;
};
constexpr std::string_view type_mask =
    R"(\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff)";
constexpr ElfPattern patterns[] = {
    {"aarch64", R"(\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00)",
     type_mask},
    {"arm", R"(\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x28\x00)",
     type_mask},
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::cerr << "usage: kpa-binfmt-run aarch64|arm EMULATOR PROGRAM [ARGUMENT...]\n";
        return 2;
    }
    const std::string_view machine = argv[1];
    const std::string emulator = argv[2];
    const ElfPattern* pattern = nullptr;
    for (const ElfPattern& candidate : patterns) {
        if (candidate.machine == machine) {
            pattern = &candidate;
        }
    }
    // binfmt_misc's fields are colon-separated, with no way to quote one.
    if (pattern == nullptr || emulator.find(':') != std::string::npos || emulator.empty()) {
        std::cerr << "kpa-binfmt-run: the machine is aarch64 or arm, the emulator a path "
                     "without ':'\n";
        return 2;
    }

    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
        return fail("no user namespace");
    }
    // Root inside maps to the caller outside, and to no one else.
    if (!write_whole("/proc/self/setgroups", "deny") ||
        !write_whole("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_whole("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
        return fail("cannot map the namespace's root");
    }

    // A binfmt_misc instance of the namespace's own, mounted nowhere: nothing to clean up. The
    // instance's entries go when its last mount does, so the mount stays open for the programs'
    // lifetime (the descriptor is inherited on purpose).
    const Descriptor context(::fsopen("binfmt_misc", FSOPEN_CLOEXEC));
    if (context.get() < 0 || ::fsconfig(context.get(), FSCONFIG_CMD_CREATE, nullptr, nullptr, 0)) {
        return fail(
            "this kernel has no binfmt_misc of a user namespace's own (Linux 6.7 and later)");
    }
    const int mount = ::fsmount(context.get(), 0, 0);
    if (mount < 0) {
        return fail("cannot mount the namespace's binfmt_misc");
    }
    // F: the emulator is opened now, so that it runs whatever root or folder the program is in.
    const std::string entry = ":kpa-" + std::string(machine) +
                              ":M::" + std::string(pattern->magic) + ":" +
                              std::string(pattern->mask) + ":" + emulator + ":F";
    {
        const Descriptor registration(::openat(mount, "register", O_WRONLY | O_CLOEXEC));
        if (registration.get() < 0 || ::write(registration.get(), entry.data(), entry.size()) !=
                                          static_cast<ssize_t>(entry.size())) {
            return fail("cannot register " + emulator + " with the namespace's binfmt_misc");
        }
    }

    ::execv(argv[3], argv + 3);
    std::cerr << "kpa-binfmt-run: cannot start " << argv[3] << ": " << std::strerror(errno) << "\n";
    return 127;
}
