#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>

#include "archive/part_files.h"

namespace kpa::archive {

namespace fs = std::filesystem;

namespace {

// errno for the Windows error `code`, as the C library would set it.
int errno_of(DWORD code) {
    switch (code) {
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return EEXIST;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
            return EACCES;
        case ERROR_PATH_NOT_FOUND:
        case ERROR_FILE_NOT_FOUND:
            return ENOENT;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        default:
            return EIO;
    }
}

bool set_deleted(HANDLE handle, bool deleted) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = deleted ? TRUE : FALSE;
    return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                      sizeof disposition) != 0;
}

}  // namespace

PartFileJudge current_part_file_judge() { return {0, std::time(nullptr)}; }

// The permissions are the folder's to give: Windows keeps no mode bits.
host::FileHandle create_part_file(const fs::path& path, fs::perms /*permissions*/) {
    // CREATE_NEW takes no link and no entry; marked for deletion at once, so that a kill leaves
    // nothing.
    const HANDLE handle = CreateFileW(
        path.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
        CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        errno = errno_of(GetLastError());
        return {};
    }
    if (!set_deleted(handle, true)) {
        errno = errno_of(GetLastError());
        CloseHandle(handle);
        DeleteFileW(path.c_str());
        return {};
    }
    const int descriptor =
        _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
    if (descriptor < 0) {
        CloseHandle(handle);
        return {};
    }
    host::FileHandle file(_fdopen(descriptor, "wb"));
    if (!file) {
        _close(descriptor);
    }
    return file;
}

bool keep_part_file(std::FILE* file) {
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    if (handle == INVALID_HANDLE_VALUE || !set_deleted(handle, false)) {
        errno = errno_of(GetLastError());
        return false;
    }
    return true;
}

void hold_part_file(std::FILE* /*file*/) {}

// A kill takes the part file along (above); only one between its keeping and its rename leaves
// one, which, without an owner to compare, is not provably this user's.
void remove_stale_part_files(const fs::path& /*folder*/, const PartFileJudge& /*judge*/) {}

}  // namespace kpa::archive
