#include <windows.h>

#include <utility>

#include "host/folder_hold.h"

namespace kpa::host {

namespace {

constexpr std::intptr_t no_handle = -1;

}  // namespace

std::optional<FolderHold> FolderHold::take(const std::filesystem::path& folder) {
    // Asking for the right to delete while sharing it with no one: the open fails while another
    // hold lives, and a hold cannot be taken of a folder someone else keeps open that way.
    const HANDLE handle =
        CreateFileW(folder.c_str(), DELETE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(handle, &information) ||
        (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        CloseHandle(handle);
        return std::nullopt;
    }
    return FolderHold(reinterpret_cast<std::intptr_t>(handle));
}

FolderHold::~FolderHold() {
    if (handle_ != no_handle) {
        CloseHandle(reinterpret_cast<HANDLE>(handle_));
    }
}

FolderHold::FolderHold(FolderHold&& other) noexcept
    : handle_(std::exchange(other.handle_, no_handle)) {}

FolderHold& FolderHold::operator=(FolderHold&& other) noexcept {
    std::swap(handle_, other.handle_);
    return *this;
}

}  // namespace kpa::host
