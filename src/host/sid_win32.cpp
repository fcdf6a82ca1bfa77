/*
 * Gives each Windows SID it meets a small number, so that owners can be compared as integers, and
 * reads or builds the security of files and folders in those terms. SIDs go in through
 * number_of_sid and come back out through sid_of_number, both on one table behind a mutex. Numbers
 * follow the order of first meeting, so they hold for this process only. 0 stands for no one,
 * which is also what a failed lookup gives.
 */
#include "host/sid_win32.h"

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

namespace kpa::host {

namespace {

// The SIDs met, as their bytes; a SID's number is its place here.
struct SidTable {
    std::mutex mutex;
    // The empty first entry takes place 0, so the first real SID gets 1 and sid_of_number(0) gives
    // empty bytes.
    std::vector<std::vector<unsigned char>> sids{{}};  // 0: no one
};

SidTable& table() {
    static SidTable sids;
    return sids;
}

constexpr std::uint32_t no_one = 0;

std::vector<unsigned char> bytes_of(PSID sid) {
    const DWORD size = GetLengthSid(sid);
    const auto* start = static_cast<const unsigned char*>(sid);
    return {start, start + size};
}

// The SID of the well-known account `type`.
std::vector<unsigned char> well_known(WELL_KNOWN_SID_TYPE type) {
    // Cut down below to the length written, since number_of_bytes compares whole vectors: with
    // spare zeros at its end the same SID would get a second number.
    std::vector<unsigned char> sid(SECURITY_MAX_SID_SIZE);
    DWORD size = static_cast<DWORD>(sid.size());
    if (!CreateWellKnownSid(type, nullptr, sid.data(), &size)) {
        return {};
    }
    sid.resize(size);
    return sid;
}

std::uint32_t number_of_bytes(std::vector<unsigned char> sid) {
    if (sid.empty()) {
        return no_one;
    }
    SidTable& sids = table();
    const std::lock_guard lock(sids.mutex);
    // Starts at 1 to pass over the empty entry. Entries are only ever added at the end, so a
    // number once given stays good.
    for (std::size_t i = 1; i < sids.sids.size(); ++i) {
        if (sids.sids[i] == sid) {
            return static_cast<std::uint32_t>(i);
        }
    }
    sids.sids.push_back(std::move(sid));
    return static_cast<std::uint32_t>(sids.sids.size() - 1);
}

std::vector<unsigned char> sid_of_number(std::uint32_t number) {
    SidTable& sids = table();
    const std::lock_guard lock(sids.mutex);
    // Returns a copy, since a later push_back may move the table's storage once the lock is gone.
    return number < sids.sids.size() ? sids.sids[number] : std::vector<unsigned char>{};
}

std::string utf8_of(const wchar_t* text) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    // The size counts the terminating null, as the length was given as -1: "ab" gives 3, and the
    // last byte is popped below. 1 is an empty text and 0 a failure.
    if (size <= 1) {
        return {};
    }
    std::string bytes(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, bytes.data(), size, nullptr, nullptr);
    bytes.pop_back();
    return bytes;
}

}  // namespace

std::uint32_t number_of_sid(PSID sid) {
    return sid != nullptr && IsValidSid(sid) ? number_of_bytes(bytes_of(sid)) : no_one;
}

std::uint32_t owner_of(HANDLE handle) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                        nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
        return no_one;
    }
    // owner points into the descriptor, so its number is taken before LocalFree.
    const std::uint32_t number = number_of_sid(owner);
    LocalFree(descriptor);
    return number;
}

std::uint32_t current_user_number() {
    static const std::uint32_t number = [] {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
            return no_one;
        }
        std::vector<unsigned char> buffer(256);
        DWORD size = 0;
        // When 256 bytes are too few, the call fails and sets size to what it needs, which the
        // second call uses. The SID read below lies inside buffer, so buffer must outlive that
        // read.
        if (!GetTokenInformation(token, TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()),
                                 &size)) {
            buffer.resize(size);
            if (!GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
                CloseHandle(token);
                return no_one;
            }
        }
        CloseHandle(token);
        return number_of_sid(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
    }();
    return number;
}

bool is_system_account(std::uint32_t number) {
    static const std::vector<std::uint32_t> system = [] {
        std::vector<std::uint32_t> numbers{
            number_of_bytes(well_known(WinLocalSystemSid)),
            number_of_bytes(well_known(WinBuiltinAdministratorsSid))};
        // NT SERVICE\TrustedInstaller, which owns the system's own folders.
        PSID installer = nullptr;
        if (ConvertStringSidToSidW(
                L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", &installer)) {
            numbers.push_back(number_of_sid(installer));
            LocalFree(installer);
        }
        return numbers;
    }();
    // A well-known SID that could not be made is in the list as 0, so without the first test
    // no_one would pass as a system account.
    return number != no_one && std::find(system.begin(), system.end(), number) != system.end();
}

std::string sid_description(std::uint32_t owner) {
    std::vector<unsigned char> sid = sid_of_number(owner);
    if (sid.empty()) {
        return "an owner that cannot be read";
    }
    std::string text;
    wchar_t* sid_text = nullptr;
    if (ConvertSidToStringSidW(sid.data(), &sid_text)) {
        text = utf8_of(sid_text);
        LocalFree(sid_text);
    }
    wchar_t name[256];
    wchar_t domain[256];
    DWORD name_size = 256;
    DWORD domain_size = 256;
    SID_NAME_USE use{};
    // An account that cannot be looked up, such as a deleted one, is told by its SID alone.
    if (LookupAccountSidW(nullptr, sid.data(), name, &name_size, domain, &domain_size, &use)) {
        const std::string account =
            domain_size > 0 ? utf8_of(domain) + "\\" + utf8_of(name) : utf8_of(name);
        return account + " (" + text + ")";
    }
    return text;
}

OthersAccess others_access(HANDLE handle) {
    // Whatever lets a user put an entry in a folder or change a file, or take the right to.
    constexpr ACCESS_MASK writes = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD |
                                   GENERIC_WRITE | GENERIC_ALL | WRITE_DAC | WRITE_OWNER;
    // The generic rights are named too, as an entry can hold them unmapped; GENERIC_ALL counts as
    // both reading and writing.
    constexpr ACCESS_MASK reads = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL;
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(handle, SE_FILE_OBJECT,
                        OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                        &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
        return {};
    }
    // No DACL at all lets everyone do anything.
    OthersAccess access{dacl == nullptr, dacl == nullptr};
    const std::uint32_t owner_number = number_of_sid(owner);
    for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
        void* entry = nullptr;
        if (!GetAce(dacl, i, &entry)) {
            continue;
        }
        const auto* header = static_cast<const ACE_HEADER*>(entry);
        // Inherit-only entries act on children, not on this object. Denials are passed over, so a
        // right that one of them takes away still counts as held.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) {
            continue;
        }
        const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
        PSID sid = const_cast<DWORD*>(&allowed->SidStart);
        const std::uint32_t number = number_of_sid(sid);
        // The owner does not count among the others, whoever that is: a caller that needs a folder
        // of its own must compare owner_of as well.
        if (number == owner_number || number == current_user_number() ||
            is_system_account(number) || IsWellKnownSid(sid, WinCreatorOwnerSid)) {
            continue;
        }
        access.read = access.read || (allowed->Mask & reads) != 0;
        access.write = access.write || (allowed->Mask & writes) != 0;
    }
    LocalFree(descriptor);
    return access;
}

// One descriptor serves every call, so callers must not free it. Null when the user's SID or the
// descriptor cannot be made, and that failure is kept too, since the lambda runs once.
PSECURITY_DESCRIPTOR own_only_security() {
    static const PSECURITY_DESCRIPTOR descriptor = []() -> PSECURITY_DESCRIPTOR {
        const std::vector<unsigned char> sid = sid_of_number(current_user_number());
        wchar_t* sid_text = nullptr;
        if (sid.empty() ||
            !ConvertSidToStringSidW(const_cast<unsigned char*>(sid.data()), &sid_text)) {
            return nullptr;
        }
        // O: owned by this user, even an administrator's (whose default owner is the
        // Administrators group); P: protected from the parent's inheritable entries; FA: full
        // access; OICI: inherited by what a folder comes to hold.
        const std::wstring text =
            std::wstring(L"O:") + sid_text + L"D:P(A;OICI;FA;;;" + sid_text + L")";
        LocalFree(sid_text);
        PSECURITY_DESCRIPTOR made = nullptr;
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1,
                                                                  &made, nullptr)) {
            return nullptr;
        }
        return made;  // kept for the process's life
    }();
    return descriptor;
}

}  // namespace kpa::host
