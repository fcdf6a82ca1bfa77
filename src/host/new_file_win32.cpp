#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>

#include "host/new_file.h"

namespace kpa::host {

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

FileHandle create_new_file(const std::filesystem::path& path) {
    // CREATE_NEW takes no link and no entry; marked for deletion at once, so that its handle,
    // closed by Windows when the process ends however it ends, takes it along.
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
    FileHandle file(_fdopen(descriptor, "wb"));
    if (!file) {
        _close(descriptor);
    }
    return file;
}

bool keep_new_file(std::FILE* file) {
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    if (handle == INVALID_HANDLE_VALUE || !set_deleted(handle, false)) {
        errno = errno_of(GetLastError());
        return false;
    }
    return true;
}

}  // namespace kpa::host
