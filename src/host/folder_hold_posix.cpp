/*
 * Holds a folder through an flock on its own descriptor, which lasts until the destructor closes
 * that descriptor.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <utility>

#include "host/folder_hold.h"

namespace kpa::host {

std::optional<FolderHold> FolderHold::take(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    // LOCK_NB makes a folder held elsewhere fail at once instead of waiting.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    return FolderHold(fd);
}

FolderHold::~FolderHold() {
    if (handle_ >= 0) {
        ::close(static_cast<int>(handle_));
    }
}

FolderHold::FolderHold(FolderHold&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

FolderHold& FolderHold::operator=(FolderHold&& other) noexcept {
    // The hold this object had passes to `other` and ends when that is destroyed.
    std::swap(handle_, other.handle_);
    return *this;
}

}  // namespace kpa::host
