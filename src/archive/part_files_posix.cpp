#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "archive/part_files.h"
#include "host/descriptor_posix.h"

namespace kpa::archive {

namespace fs = std::filesystem;

namespace {

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the entry `name` of the folder open as `folder` is a part file `judge`'s user left.
bool left_behind(int folder, const std::string& name, const PartFileJudge& judge,
                 struct stat& info) {
    return ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(info.st_mode) && info.st_uid == judge.user && info.st_nlink == 1 &&
           judge.now - info.st_mtime >= stale_part_seconds;
}

}  // namespace

PartFileJudge current_part_file_judge() {
    return {static_cast<std::uint32_t>(::geteuid()), std::time(nullptr)};
}

host::FileHandle create_part_file(const fs::path& path, fs::perms permissions) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          static_cast<mode_t>(permissions & fs::perms::mask));
    if (fd < 0) {
        return {};
    }
    ::flock(fd, LOCK_EX | LOCK_NB);
    host::FileHandle file(::fdopen(fd, "wb"));
    if (!file) {
        const int number = errno;
        ::unlink(path.c_str());
        ::close(fd);
        errno = number;
    }
    return file;
}

bool keep_part_file(std::FILE* /*file*/) { return true; }

void hold_part_file(std::FILE* file) { ::flock(::fileno(file), LOCK_EX | LOCK_NB); }

void remove_stale_part_files(const fs::path& folder, const PartFileJudge& judge) {
    const host::Descriptor handle(
        ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!handle) {
        return;
    }
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().native();
        struct stat info {};
        if (!is_part_file_name(name) || !left_behind(handle.get(), name, judge, info)) {
            continue;
        }
        // Open it without waiting on anything and without following a link, then hold it: a
        // run that still writes it holds it already.
        const host::Descriptor file(
            ::openat(handle.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat opened {};
        if (!file || ::fstat(file.get(), &opened) != 0 || !same_file(opened, info) ||
            ::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
            continue;
        }
        // Still that file under that name, just before it goes.
        struct stat now {};
        if (left_behind(handle.get(), name, judge, now) && same_file(now, opened)) {
            ::unlinkat(handle.get(), name.c_str(), 0);
        }
    }
}

}  // namespace kpa::archive
