#include <aclapi.h>
#include <windows.h>

#include "host/host.h"
#include "host/sid_win32.h"

namespace kpa::host {

// The DACL in POSIX terms: a write bit for everyone when an account other than the owner, this
// user and Windows' own may add to the folder.
std::optional<FolderAccess> folder_access(const std::filesystem::path& folder) {
    const HANDLE handle = CreateFileW(
        folder.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    const std::uint32_t owner = owner_of(handle);
    const OthersAccess others = others_access(handle);
    CloseHandle(handle);
    FolderAccess access;
    access.owner = is_system_account(owner) ? 0 : owner;
    access.owner_name = sid_description(owner);
    access.group_is_owners_own = true;
    access.mode = 0755 | (others.write ? 0002 : 0);
    return access;
}

}  // namespace kpa::host
