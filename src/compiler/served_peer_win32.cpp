/*
 * Finds the process that serves the named pipe, reads its user from its token and compares that
 * with the current user. A step that fails ends in false, so an unknown server never counts as the
 * user's own.
 */
#include <windows.h>

#include <vector>

#include "compiler/served_peer.h"
#include "host/sid_win32.h"

namespace kpa::compiler {

namespace {

// The number of the user that `process` runs as; none's when it cannot be read.
std::uint32_t user_of(HANDLE process) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token)) {
        return host::number_of_sid(nullptr);
    }
    DWORD size = 0;
    // The first call has no buffer and only reports the size that the second one needs.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    const bool read =
        size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size) != 0;
    // The SID lies in the buffer, not in the token, so the token can go first.
    CloseHandle(token);
    return host::number_of_sid(read ? reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid
                                    : nullptr);
}

}  // namespace

bool served_by_own_user(qintptr descriptor) {
    const auto pipe = reinterpret_cast<HANDLE>(descriptor);
    ULONG id = 0;
    if (GetFileType(pipe) != FILE_TYPE_PIPE || !GetNamedPipeServerProcessId(pipe, &id)) {
        return false;
    }
    const HANDLE server = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
    if (server == nullptr) {
        return false;
    }
    const std::uint32_t theirs = user_of(server);
    CloseHandle(server);
    // The number for no SID is ruled out first, or two users that could not be read would match.
    return theirs != host::number_of_sid(nullptr) && theirs == host::current_user_number();
}

}  // namespace kpa::compiler
