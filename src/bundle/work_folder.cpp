#include "bundle/work_folder.h"

#include <cstdlib>
#include <system_error>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#endif

#include "host/error.h"
#include "host/paths.h"
#include "host/private_folder.h"

namespace kpa::bundle {

namespace fs = std::filesystem;

namespace {

// $TMPDIR where it names a folder, else the system's, as mktemp and the C library take it.
fs::path user_temp_folder() {
    const char* const value = std::getenv("TMPDIR");
    std::error_code ignored;
    if (value != nullptr && *value != '\0' && fs::is_directory(value, ignored)) {
        return fs::path(value);
    }
    return fs::path("/tmp");
}

fs::path real(const fs::path& path) {
    std::error_code error;
    const fs::path resolved = fs::weakly_canonical(path, error);
    return error ? host::comparable_path(path) : resolved;
}

#ifndef _WIN32
// A lock of our own on the folder open as `fd`: held by nobody else.
bool lock_alone(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }

constexpr std::time_t abandoned_after_seconds = 60;
#endif

}  // namespace

void remove_abandoned_work_folders(const fs::path& parent) {
#ifndef _WIN32
    const std::string prefix = work_folder_prefix;
    std::error_code error;
    for (fs::directory_iterator it(parent, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().native();
        if (!name.starts_with(prefix) || name.size() != prefix.size() + 6) {
            continue;
        }
        struct stat info {};
        // A run makes its folder and then locks it: a young one may be a run's that has not yet.
        if (::lstat(it->path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
            info.st_uid != ::geteuid() || (info.st_mode & 077) != 0 ||
            info.st_mtime > std::time(nullptr) - abandoned_after_seconds) {
            continue;
        }
        const int fd = ::open(it->path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        if (lock_alone(fd)) {
            std::error_code ignored;
            fs::remove_all(it->path(), ignored);
        }
        ::close(fd);
    }
#else
    (void)parent;
#endif
}

WorkFolder::WorkFolder(const fs::path& package_folder, const std::optional<fs::path>& temp_dir) {
    const fs::path parent = temp_dir ? *temp_dir : user_temp_folder();
    if (host::is_within(real(parent), real(package_folder))) {
        throw host::Error(
            "The temporary folder " + host::to_utf8(parent) +
            " lies inside the package folder, where the run compiles nothing; set TMPDIR "
            "to a folder outside it and bundle again");
    }
    remove_abandoned_work_folders(parent);
    const std::optional<fs::path> made = host::make_private_folder(parent, work_folder_prefix);
    if (!made) {
        throw host::Error("Cannot make a folder only you may enter in " + host::to_utf8(parent) +
                          " to compile in; set TMPDIR to a folder of yours and bundle again");
    }
    path_ = *made;
#ifndef _WIN32
    handle_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (handle_ < 0 || !lock_alone(handle_)) {
        if (handle_ >= 0) {
            ::close(handle_);
        }
        std::error_code ignored;
        fs::remove(path_, ignored);
        throw host::Error("Cannot lock the work folder " + host::to_utf8(path_) +
                          " while the run uses it");
    }
#endif
}

WorkFolder::~WorkFolder() {
    // Links in it are removed, never followed.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
#ifndef _WIN32
    ::close(handle_);
#endif
}

}  // namespace kpa::bundle
