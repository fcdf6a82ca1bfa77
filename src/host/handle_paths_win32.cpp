// The handle-relative operations under the Windows form of the confined folder.
#include "host/handle_paths_win32.h"

#include <aclapi.h>

#include <chrono>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include "host/paths.h"
#include "host/sid_win32.h"

namespace kpa::host::nt {

namespace fs = std::filesystem;

// Seconds from 1601-01-01, where FILETIME counts from, to 1970-01-01.
constexpr long long filetime_to_unix_100ns = 116444736000000000LL;

std::string reason_of_error(DWORD code) {
    return std::system_category().message(static_cast<int>(code));
}

// The status is turned into a Win32 code first, so native calls and ordinary ones take their texts
// from the same system table.
std::string reason_of_status(NTSTATUS status) {
    return reason_of_error(RtlNtStatusToDosError(status));
}

[[noreturn]] void fail_with(const std::string& message, const std::string& why) {
    // The exception gets the full message and, separately, the bare reason.
    throw FolderError(message + ": " + why, why);
}

[[noreturn]] void fail(const std::string& what, const fs::path& path, const std::string& why) {
    fail_with("Cannot " + what + " " + to_utf8(path), why);
}

// An invalid name counts as missing too, since no entry can exist under it. reach and remove_entry
// treat these statuses as absence and not as failure.
bool is_missing(NTSTATUS status) {
    return status == static_cast<NTSTATUS>(0xC0000034L) ||  // STATUS_OBJECT_NAME_NOT_FOUND
           status == static_cast<NTSTATUS>(0xC000003AL) ||  // STATUS_OBJECT_PATH_NOT_FOUND
           status == static_cast<NTSTATUS>(0xC0000033L);    // STATUS_OBJECT_NAME_INVALID
}

// `name` opened in the folder `parent` (a full path when `parent` is null), never through a reparse
// point at the name itself.
Opened open_at(HANDLE parent, const std::wstring& name, ACCESS_MASK access, ULONG disposition,
               ULONG options, PSECURITY_DESCRIPTOR security, bool follow_link) {
    UNICODE_STRING text;
    text.Buffer = const_cast<wchar_t*>(name.c_str());
    // Lengths here are in bytes without a terminator: "lib" gives 6. The text borrows the buffer
    // of `name`, which has to live until the call returns.
    text.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    text.MaximumLength = text.Length;
    OBJECT_ATTRIBUTES object;
    InitializeObjectAttributes(&object, &text, OBJ_CASE_INSENSITIVE, parent, security);
    IO_STATUS_BLOCK io{};
    HANDLE handle = nullptr;
    // SYNCHRONIZE is added because a synchronous open requires it. Unless follow_link is set, a
    // reparse point is opened itself and the call succeeds, so callers that must refuse links have
    // to check the attributes of the handle they get.
    const NTSTATUS status = NtCreateFile(
        &handle, access | SYNCHRONIZE, &object, &io, nullptr, FILE_ATTRIBUTE_NORMAL, share_all,
        disposition,
        options | (follow_link ? 0 : FILE_OPEN_REPARSE_POINT) | FILE_SYNCHRONOUS_IO_NONALERT,
        nullptr, 0);
    Opened opened;
    // The status is kept on failure as well, so callers can tell a missing entry from one that
    // could not be opened.
    opened.status = status;
    if (NT_SUCCESS(status)) {
        opened.handle = Handle(handle);
    }
    return opened;
}

// What is made for this user alone (no bits for group or others) gets a DACL that says so; the
// rest inherits the folder's.
PSECURITY_DESCRIPTOR security_for(fs::perms permissions) {
    constexpr fs::perms others = fs::perms::group_all | fs::perms::others_all;
    // 0600 has no group or other bits and gets the private descriptor; 0644 gives null, which
    // leaves the DACL to inheritance.
    return (permissions & others) == fs::perms::none ? own_only_security() : nullptr;
}

BY_HANDLE_FILE_INFORMATION information_of(HANDLE handle, const fs::path& path) {
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(handle, &information)) {
        fail("read the facts of", path, reason_of_error(GetLastError()));
    }
    return information;
}

fs::file_time_type to_file_time(const FILETIME& time) {
    // FILETIME counts units of 100 ns from 1601. A value 10000000 above the offset leaves 10000000
    // ticks, or 1000000000 ns: one second after the start of 1970.
    const long long ticks =
        static_cast<long long>((static_cast<ULONGLONG>(time.dwHighDateTime) << 32) |
                               time.dwLowDateTime) -
        filetime_to_unix_100ns;
    return std::chrono::file_clock::from_sys(
        std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::nanoseconds(ticks * 100)));
}

FILETIME to_filetime(fs::file_time_type time) {
    const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::file_clock::to_sys(time).time_since_epoch());
    // The offset is added while the number is still signed, so a time before 1970 becomes a
    // smaller positive count instead of wrapping. Anything finer than 100 ns is lost in the
    // division.
    const ULONGLONG ticks =
        static_cast<ULONGLONG>(since_epoch.count() / 100 + filetime_to_unix_100ns);
    return {static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
}

// Windows keeps no permission bits: the owner's are the read-only attribute's, the group's and
// others' what the DACL grants accounts other than the owner's (see others_access).
fs::perms permissions_of(DWORD attributes, HANDLE handle) {
    // A writable file that others may read but not write comes out as 0644; with the read-only
    // attribute it is 0444. Execute is given only to the owner, and only on folders.
    const bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    fs::perms bits = fs::perms::owner_read | (folder ? fs::perms::owner_exec : fs::perms::none);
    if ((attributes & FILE_ATTRIBUTE_READONLY) == 0) {
        bits |= fs::perms::owner_write;
    }
    const OthersAccess others = others_access(handle);
    if (others.read) {
        bits |= fs::perms::group_read | fs::perms::others_read;
    }
    if (others.write) {
        bits |= fs::perms::group_write | fs::perms::others_write;
    }
    return bits;
}

EntryFacts facts_of(HANDLE handle, const fs::path& path) {
    const BY_HANDLE_FILE_INFORMATION information = information_of(handle, path);
    EntryFacts facts;
    // The link test must come first: a link to a folder carries the directory attribute as well
    // and would otherwise be reported as a folder.
    if ((information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        facts.kind = EntryFacts::Kind::link;
    } else if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        facts.kind = EntryFacts::Kind::folder;
    } else if (GetFileType(handle) == FILE_TYPE_DISK) {
        facts.kind = EntryFacts::Kind::regular;
    } else {
        facts.kind = EntryFacts::Kind::other;
    }
    facts.owner = owner_of(handle);
    facts.permissions = permissions_of(information.dwFileAttributes, handle);
    // Size and index arrive as two 32-bit halves; widening before the shift keeps the upper one. A
    // high half of 1 with a low half of 0 is 4294967296 bytes.
    facts.size =
        (static_cast<std::uintmax_t>(information.nFileSizeHigh) << 32) | information.nFileSizeLow;
    facts.modified = to_file_time(information.ftLastWriteTime);
    facts.device = information.dwVolumeSerialNumber;
    facts.inode =
        (static_cast<std::uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
    return facts;
}

// The components of a relative path, each a single name: no root, no "." or "..", and no ':',
// which would name a stream of a file rather than a file.
std::vector<std::wstring> components(const fs::path& relative) {
    // This refuses a path with a drive or a leading slash, which would replace the root when
    // joined to it.
    if (relative.has_root_path()) {
        fail_with("Cannot reach " + to_utf8(relative), "not a path inside the folder");
    }
    std::vector<std::wstring> names;
    for (const fs::path& part : relative) {
        const std::wstring name = part.native();
        // Empty parts come from a trailing slash, so "a/./b/" yields "a" and "b".
        if (name.empty() || name == L".") {
            continue;
        }
        if (name == L".." || name.find(L':') != std::wstring::npos) {
            fail_with("Cannot reach " + to_utf8(relative), "not a path inside the folder");
        }
        names.push_back(name);
    }
    return names;
}

// Opens each folder on the way relative to the handle of the one before, and leaves the last
// component unopened as place.name. For "a/b/c" it opens "a" in the root and "b" in "a", then
// returns "b" as the parent with the name "c". Whether "c" exists is not checked here.
Place reach(HANDLE root, const fs::path& root_path, const fs::path& relative) {
    const std::vector<std::wstring> names = components(relative);
    Place place;
    place.full = root_path / relative;
    if (names.empty()) {
        fail_with("Cannot reach " + to_utf8(place.full), "not a path inside the folder");
    }
    place.name = names.back();
    // Borrowed from the caller: with a single component no folder is opened, so the root handle
    // must outlive the Place.
    place.parent_handle = root;
    fs::path walked = root_path;
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        walked /= names[i];
        Opened folder = open_at(place.parent_handle, names[i],
                                FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES,
                                FILE_OPEN, FILE_DIRECTORY_FILE);
        if (!folder.handle) {
            if (is_missing(folder.status)) {
                // A null parent_handle tells the caller that a folder on the way is missing. It
                // must be checked before the Place is used, because open_at takes a null parent to
                // mean that the name is a full path.
                place.parent_handle = nullptr;
                return place;
            }
            if (folder.status == not_a_directory) {
                throw OutOfReach(to_utf8(walked) + " is not a folder");
            }
            fail("open the folder", walked, reason_of_status(folder.status));
        }
        // The question goes to the open handle, so what is checked is the very folder the next
        // step goes through, whatever happens to its path meanwhile.
        if ((information_of(folder.handle.get(), walked).dwFileAttributes &
             FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            throw OutOfReach(to_utf8(walked) + " is a link");
        }
        // parent owns the folder and parent_handle only borrows it, so the borrowed value is taken
        // after the move.
        place.parent = std::move(folder.handle);
        place.parent_handle = place.parent.get();
    }
    return place;
}

// For callers that need the parent folder to exist: the null handle by which reach reports a
// missing one becomes an error here.
Place reach_existing(HANDLE root, const fs::path& root_path, const fs::path& relative) {
    Place place = reach(root, root_path, relative);
    if (place.parent_handle == nullptr) {
        fail("reach", place.full, reason_of_error(ERROR_PATH_NOT_FOUND));
    }
    return place;
}

// The entry at `place`, which must be no reparse point.
Handle open_in(const Place& place, ACCESS_MASK access, ULONG options, const std::string& what) {
    // The right to read attributes is added to whatever the caller asks for, since the link check
    // below depends on it.
    Opened opened =
        open_at(place.parent_handle, place.name, access | FILE_READ_ATTRIBUTES, FILE_OPEN, options);
    if (!opened.handle) {
        fail(what, place.full, reason_of_status(opened.status));
    }
    if ((information_of(opened.handle.get(), place.full).dwFileAttributes &
         FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        throw OutOfReach(to_utf8(place.full) + " is a link");
    }
    return std::move(opened.handle);
}

void write_all(HANDLE file, std::string_view bytes, const fs::path& path) {
    while (!bytes.empty()) {
        // WriteFile takes a 32-bit length, so one call is given at most 1 GiB: 2.5 GiB goes out as
        // 1, 1 and 0.5 if each call writes all it is given. The loop advances by what was written,
        // not by what was asked.
        const DWORD part =
            static_cast<DWORD>(std::min<std::size_t>(bytes.size(), std::size_t{1} << 30));
        DWORD written = 0;
        if (!WriteFile(file, bytes.data(), part, &written, nullptr)) {
            fail("write", path, reason_of_error(GetLastError()));
        }
        bytes.remove_prefix(written);
    }
}

// Needs a handle opened with DELETE access. The entry goes away once its handles are closed, not
// at this call.
void mark_deleted(HANDLE handle, const fs::path& path, const std::string& what) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    if (!SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                    sizeof disposition)) {
        fail(what, path, reason_of_error(GetLastError()));
    }
}

// Gives the open entry `handle` the name `name` in the folder `folder` (FileRenameInformation), or
// a second one (FileLinkInformation): both take a name relative to a folder's handle.
NTSTATUS name_at(HANDLE handle, HANDLE folder, const std::wstring& name, bool replace,
                 FILE_INFORMATION_CLASS kind) {
    // The structure ends in a name of variable length, so the buffer is sized for the header plus
    // the name. FileNameLength counts bytes, which is why no terminator has to be copied.
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + name.size() * sizeof(wchar_t));
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->ReplaceIfExists = replace ? TRUE : FALSE;
    info->RootDirectory = folder;
    info->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
    std::memcpy(info->FileName, name.data(), name.size() * sizeof(wchar_t));
    IO_STATUS_BLOCK io{};
    return NtSetInformationFile(handle, &io, info, static_cast<ULONG>(buffer.size()), kind);
}

void rename_to(HANDLE handle, HANDLE folder, const std::wstring& name, bool replace,
               const std::string& message) {
    // The native call returns its reason as the status, so GetLastError is not consulted here.
    if (const NTSTATUS status = name_at(handle, folder, name, replace, rename_information);
        !NT_SUCCESS(status)) {
        fail_with(message, reason_of_status(status));
    }
}

// Works with remove_below to delete a tree from the leaves up. An entry that is already missing
// counts as removed, so something else deleting it meanwhile is no failure.
void remove_entry(HANDLE parent, const std::wstring& name, const fs::path& path) {
    Opened opened =
        open_at(parent, name, DELETE | FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY, FILE_OPEN, 0);
    if (!opened.handle) {
        if (is_missing(opened.status)) {
            return;
        }
        fail("remove", path, reason_of_status(opened.status));
    }
    const DWORD attributes = information_of(opened.handle.get(), path).dwFileAttributes;
    // A link is removed itself, never what it leads to.
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        // A folder must be empty before it can be deleted, so its content goes first, through the
        // handle already open on it.
        remove_below(opened.handle.get(), path);
    }
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        FILE_BASIC_INFO basic{};
        basic.FileAttributes = attributes & ~FILE_ATTRIBUTE_READONLY;
        SetFileInformationByHandle(opened.handle.get(), FileBasicInfo, &basic, sizeof basic);
    }
    mark_deleted(opened.handle.get(), path, "remove");
}

std::vector<FolderEntry> list_names(HANDLE folder, const fs::path& path) {
    std::vector<FolderEntry> entries;
    std::vector<unsigned char> buffer(chunk_size);
    // The restart class makes the first call begin at the first entry even if this handle was
    // listed before; the later calls continue from there.
    FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;
    while (GetFileInformationByHandleEx(folder, kind, buffer.data(),
                                        static_cast<DWORD>(buffer.size()))) {
        kind = FileIdBothDirectoryInfo;
        for (std::size_t offset = 0;;) {
            const auto* entry =
                reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer.data() + offset);
            // The name has no terminator and its length is in bytes, so it is divided by the size
            // of a character.
            std::wstring name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
            if (name != L"." && name != L"..") {
                entries.push_back({std::move(name), entry->FileAttributes});
            }
            if (entry->NextEntryOffset == 0) {
                break;
            }
            // Offsets are relative to the current entry, and 0 marks the last one in this buffer.
            offset += entry->NextEntryOffset;
        }
    }
    // Running out of entries also ends the loop with a failed call; any other code means the
    // listing is incomplete and is thrown.
    if (const DWORD error = GetLastError(); error != ERROR_NO_MORE_FILES) {
        fail("list", path, reason_of_error(error));
    }
    return entries;
}

void remove_below(HANDLE folder, const fs::path& path) {
    // list_names returns the complete list before the first removal, so deleting cannot disturb
    // the enumeration.
    for (const FolderEntry& entry : list_names(folder, path)) {
        remove_entry(folder, entry.name, path / entry.name);
    }
}

// The first reparse point in the open folder `folder` or below it.
std::optional<fs::path> link_below(HANDLE folder, const fs::path& path) {
    // Searches depth first in listing order and stops at the first hit; an empty result means the
    // whole tree was listed without meeting one.
    for (const FolderEntry& entry : list_names(folder, path)) {
        const fs::path full = path / entry.name;
        if ((entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            return full;
        }
        if ((entry.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            // Opened relative to the parent's handle and without following a link, so the search
            // stays below the folder it was given.
            Opened below =
                open_at(folder, entry.name, listing_access, FILE_OPEN, FILE_DIRECTORY_FILE);
            if (!below.handle) {
                fail("list", full, reason_of_status(below.status));
            }
            // Made a link since it was listed: that is the link found.
            if ((information_of(below.handle.get(), full).dwFileAttributes &
                 FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
                return full;
            }
            if (std::optional<fs::path> found = link_below(below.handle.get(), full)) {
                return found;
            }
        }
    }
    return std::nullopt;
}

}  // namespace kpa::host::nt
