/*
 * Makes a folder under a random name with a security descriptor for this user alone, then opens it
 * and reads its security back before handing it out. own_only_security supplies the descriptor,
 * and owner_of and others_access check the result.
 */
#include <windows.h>

#include <QRandomGenerator>
#include <string_view>
#include <system_error>

#include "host/private_folder.h"
#include "host/sid_win32.h"

namespace kpa::host {

namespace fs = std::filesystem;

std::vector<fs::path> private_folder_parents(const fs::path& temp_dir) { return {temp_dir}; }

std::size_t endpoint_path_limit() { return 256; }

std::optional<fs::path> make_private_folder(const fs::path& parent, const std::string& prefix) {
    static constexpr std::string_view letters =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    PSECURITY_DESCRIPTOR security = own_only_security();
    if (security == nullptr) {
        return std::nullopt;
    }
    SECURITY_ATTRIBUTES attributes{sizeof attributes, security, FALSE};
    // Only a taken name is worth another draw; another error, such as a missing parent, ends the
    // search at once. CreateDirectoryW never takes over an existing folder.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = prefix;
        for (int i = 0; i < 6; ++i) {
            name += letters[QRandomGenerator::system()->bounded(static_cast<int>(letters.size()))];
        }
        const fs::path folder = parent / name;
        if (!CreateDirectoryW(folder.c_str(), &attributes)) {
            if (GetLastError() == ERROR_ALREADY_EXISTS) {
                continue;
            }
            return std::nullopt;
        }
        // Made with a DACL for this user alone: shown so by the folder itself, or not used.
        const HANDLE handle = CreateFileW(
            folder.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        // Stays false when the folder cannot be opened, so one that cannot be checked is not
        // handed out either.
        bool own = false;
        if (handle != INVALID_HANDLE_VALUE) {
            const OthersAccess others = others_access(handle);
            // others_access leaves the owner's rights out, so the owner has to be compared here.
            // The two numbers cannot both be 0 for an unreadable user: own_only_security would
            // have returned null above.
            own = owner_of(handle) == current_user_number() && !others.read && !others.write;
            CloseHandle(handle);
        }
        if (!own) {
            std::error_code ignored;
            fs::remove(folder, ignored);
            return std::nullopt;
        }
        return folder;
    }
    return std::nullopt;
}

// The compile server's endpoint is a named pipe here, in no folder: none is left to remove.
void remove_abandoned_private_folders(const fs::path&, const std::string&, const std::string&) {}

}  // namespace kpa::host
