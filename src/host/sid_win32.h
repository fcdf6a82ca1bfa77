#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

// Windows names a user by a SID, which has no fixed size. The facts the tool passes around keep a
// user as a number: here each SID met is given one, for the length of the process, so that two
// numbers are equal exactly when their SIDs are.
namespace kpa::host {

// The number of the SID `sid`.
std::uint32_t number_of_sid(PSID sid);

// The number of the owner of the open file or folder `handle` (opened with READ_CONTROL); the
// number of no one (never the current user's) when it cannot be read.
std::uint32_t owner_of(HANDLE handle);

// The account of the SID numbered `number` with the SID ("VM\\alice (S-1-5-21-…)"), the SID alone
// when it names no account.
std::string sid_description(std::uint32_t number);

// The number of the SID of this process's user.
std::uint32_t current_user_number();

// The numbers of the accounts Windows itself runs as (SYSTEM, the Administrators group, which owns
// what administrators create, and TrustedInstaller), which stand where POSIX has the superuser.
bool is_system_account(std::uint32_t number);

// What accounts other than the owner, this user and Windows' own may do with the open file or
// folder `handle` (opened with READ_CONTROL), by its DACL; deny entries are not weighed, so that a
// warning errs on the side of being given. Both when the DACL cannot be read.
struct OthersAccess {
    bool read = true;
    bool write = true;
};
OthersAccess others_access(HANDLE handle);

// A security descriptor whose DACL lets this user alone (and no inherited entry) use what it is
// given to, for what POSIX makes with mode 0600 or 0700; null when it cannot be made.
PSECURITY_DESCRIPTOR own_only_security();

}  // namespace kpa::host
