#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <winternl.h>

#include <chrono>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include "host/confined_folder.h"
#include "host/handle_paths_win32.h"
#include "host/paths.h"
#include "host/sid_win32.h"

// Every component is opened by NtCreateFile relative to its parent's handle, as a reparse point
// itself (FILE_OPEN_REPARSE_POINT) and refused when it is one: junctions, symbolic links and mount
// points all are, so none can lead an operation out of the folder.
namespace kpa::host {

namespace fs = std::filesystem;
using namespace nt;

std::optional<FileIdentity> identity_through_links(const fs::path& path) {
    const HANDLE handle = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, share_all, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    const Handle owned(handle);
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(handle, &information)) {
        return std::nullopt;
    }
    return FileIdentity{
        information.dwVolumeSerialNumber,
        (static_cast<std::uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow};
}

std::optional<EntryFacts> facts_at(const fs::path& path, bool follow_links) {
    std::error_code error;
    const fs::file_status status =
        follow_links ? fs::status(path, error) : fs::symlink_status(path, error);
    if (error || !fs::exists(status)) {
        return std::nullopt;
    }
    EntryFacts facts;
    switch (status.type()) {
        case fs::file_type::regular:
            facts.kind = EntryFacts::Kind::regular;
            break;
        case fs::file_type::directory:
            facts.kind = EntryFacts::Kind::folder;
            break;
        case fs::file_type::symlink:
            facts.kind = EntryFacts::Kind::link;
            break;
        default:
            facts.kind = EntryFacts::Kind::other;
            break;
    }
    facts.permissions = status.permissions();
    if (facts.kind != EntryFacts::Kind::link) {
        const std::uintmax_t size = fs::file_size(path, error);
        facts.size = error ? 0 : size;
        const fs::file_time_type modified = fs::last_write_time(path, error);
        facts.modified = error ? fs::file_time_type{} : modified;
        if (const std::optional<FileIdentity> identity = identity_through_links(path)) {
            facts.device = identity->device;
            facts.inode = identity->inode;
        }
    }
    return facts;
}

bool is_current_user(std::uint32_t owner) { return owner != 0 && owner == current_user_number(); }

std::string user_name(std::uint32_t owner) { return sid_description(owner); }

ConfinedFolder::ConfinedFolder(const fs::path& folder, bool follow_link) : path_(folder) {
    const DWORD flags =
        FILE_FLAG_BACKUP_SEMANTICS | (follow_link ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    const HANDLE handle = CreateFileW(folder.c_str(),
                                      FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES |
                                          FILE_WRITE_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE,
                                      share_all, nullptr, OPEN_EXISTING, flags, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        fail("open the folder", folder, reason_of_error(GetLastError()));
    }
    Handle owned(handle);
    const DWORD attributes = information_of(handle, folder).dwFileAttributes;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        fail("open the folder", folder, reason_of_error(ERROR_DIRECTORY));
    }
    if (!follow_link && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        fail("open the folder", folder, "it is a link");
    }
    // Kernel handles keep to 32 bits on 64-bit Windows, so that they may be passed as one.
    handle_ = HandleToLong(owned.release());
}

namespace {

HANDLE root_of(int handle) { return LongToHandle(handle); }

}  // namespace

ConfinedFolder::~ConfinedFolder() {
    if (handle_ != -1) {
        CloseHandle(root_of(handle_));
    }
}

EntryFacts ConfinedFolder::facts(const fs::path& relative) const {
    if (components(relative).empty()) {
        return facts_of(root_of(handle_), path_);
    }
    const Place place = reach(root_of(handle_), path_, relative);
    if (place.parent_handle == nullptr) {
        return {};
    }
    Opened opened =
        open_at(place.parent_handle, place.name, FILE_READ_ATTRIBUTES | READ_CONTROL, FILE_OPEN, 0);
    if (!opened.handle) {
        if (is_missing(opened.status)) {
            return {};
        }
        fail("read the facts of", place.full, reason_of_status(opened.status));
    }
    return facts_of(opened.handle.get(), place.full);
}

std::string ConfinedFolder::read(const fs::path& relative, std::uintmax_t limit) const {
    const Place place = reach_existing(root_of(handle_), path_, relative);
    const Handle file = open_in(place, FILE_READ_DATA, FILE_NON_DIRECTORY_FILE, "read");
    if (GetFileType(file.get()) != FILE_TYPE_DISK) {
        fail_with("Cannot read " + to_utf8(place.full), "not a regular file");
    }
    std::string bytes;
    std::vector<char> chunk(chunk_size);
    while (true) {
        DWORD count = 0;
        if (!ReadFile(file.get(), chunk.data(), static_cast<DWORD>(chunk.size()), &count,
                      nullptr)) {
            fail("read", place.full, reason_of_error(GetLastError()));
        }
        if (count == 0) {
            return bytes;
        }
        if (bytes.size() + count > limit) {
            fail_with("Cannot read " + to_utf8(place.full),
                      "larger than " + std::to_string(limit) + " bytes");
        }
        bytes.append(chunk.data(), count);
    }
}

OpenedFile ConfinedFolder::open_file(const fs::path& relative, bool follow_link) const {
    const Place place = reach_existing(root_of(handle_), path_, relative);
    Opened opened = open_at(place.parent_handle, place.name,
                            FILE_READ_DATA | FILE_READ_ATTRIBUTES | READ_CONTROL, FILE_OPEN,
                            FILE_NON_DIRECTORY_FILE, nullptr, follow_link);
    if (!opened.handle) {
        fail("read", place.full,
             opened.status == file_is_a_directory ? std::string("not a regular file")
                                                  : reason_of_status(opened.status));
    }
    EntryFacts facts = facts_of(opened.handle.get(), place.full);
    if (facts.kind == EntryFacts::Kind::link) {
        throw OutOfReach(to_utf8(place.full) + " is a link");
    }
    if (facts.kind != EntryFacts::Kind::regular) {
        fail_with("Cannot read " + to_utf8(place.full), "not a regular file");
    }
    const int descriptor =
        _open_osfhandle(reinterpret_cast<intptr_t>(opened.handle.get()), _O_RDONLY | _O_BINARY);
    if (descriptor < 0) {
        fail("read", place.full, errno_reason());
    }
    opened.handle.release();  // the descriptor owns it now
    FileHandle file(_fdopen(descriptor, "rb"));
    if (!file) {
        const std::string why = errno_reason();
        _close(descriptor);
        fail("read", place.full, why);
    }
    return {std::move(file), facts};
}

void ConfinedFolder::write_new(const fs::path& relative, std::string_view bytes,
                               fs::perms permissions, bool synced) {
    const Place place = reach_existing(root_of(handle_), path_, relative);
    Opened opened = open_at(place.parent_handle, place.name,
                            FILE_WRITE_DATA | DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                            FILE_CREATE, FILE_NON_DIRECTORY_FILE, security_for(permissions));
    if (!opened.handle) {
        fail("open", place.full, reason_of_status(opened.status));
    }
    try {
        write_all(opened.handle.get(), bytes, place.full);
        if (synced && !FlushFileBuffers(opened.handle.get())) {
            fail("write", place.full, reason_of_error(GetLastError()));
        }
        if ((permissions & fs::perms::owner_write) == fs::perms::none) {
            FILE_BASIC_INFO basic{};
            basic.FileAttributes = FILE_ATTRIBUTE_READONLY;
            if (!SetFileInformationByHandle(opened.handle.get(), FileBasicInfo, &basic,
                                            sizeof basic)) {
                fail("write", place.full, reason_of_error(GetLastError()));
            }
        }
    } catch (const Error&) {
        // Half a file is no file: nothing of it stays.
        FILE_DISPOSITION_INFO disposition{};
        disposition.DeleteFile = TRUE;
        SetFileInformationByHandle(opened.handle.get(), FileDispositionInfo, &disposition,
                                   sizeof disposition);
        throw;
    }
}

void ConfinedFolder::rewrite(const fs::path& relative, std::string_view bytes) {
    const Place place = reach_existing(root_of(handle_), path_, relative);
    const Handle file = open_in(place, FILE_WRITE_DATA, FILE_NON_DIRECTORY_FILE, "write");
    if (GetFileType(file.get()) != FILE_TYPE_DISK) {
        fail_with("Cannot write " + to_utf8(place.full), "not a regular file");
    }
    if (!SetEndOfFile(file.get())) {
        fail("write", place.full, reason_of_error(GetLastError()));
    }
    write_all(file.get(), bytes, place.full);
}

void ConfinedFolder::replace(const fs::path& relative, const fs::path& temp, std::string_view bytes,
                             const EntryFacts& like) {
    const Place target = reach_existing(root_of(handle_), path_, relative);
    const Place place = reach_existing(root_of(handle_), path_, temp);
    Opened opened = open_at(place.parent_handle, place.name,
                            FILE_WRITE_DATA | DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                            FILE_CREATE, FILE_NON_DIRECTORY_FILE, security_for(like.permissions));
    if (!opened.handle) {
        fail("open", place.full, reason_of_status(opened.status));
    }
    try {
        write_all(opened.handle.get(), bytes, place.full);
        if (!FlushFileBuffers(opened.handle.get())) {
            fail("write", place.full, reason_of_error(GetLastError()));
        }
        rename_to(opened.handle.get(), target.parent_handle, target.name, true,
                  "Cannot write " + to_utf8(target.full));
    } catch (const Error&) {
        mark_deleted(opened.handle.get(), place.full, "remove");
        throw;
    }
    // Read-only only once it has its name: a read-only file cannot be renamed over another.
    if ((like.permissions & fs::perms::owner_write) == fs::perms::none) {
        FILE_BASIC_INFO basic{};
        basic.FileAttributes = FILE_ATTRIBUTE_READONLY;
        SetFileInformationByHandle(opened.handle.get(), FileBasicInfo, &basic, sizeof basic);
    }
}

void ConfinedFolder::touch(const fs::path& relative) {
    const Place place = reach_existing(root_of(handle_), path_, relative);
    const Handle entry = open_in(place, FILE_WRITE_ATTRIBUTES, 0, "touch");
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    if (!SetFileTime(entry.get(), nullptr, nullptr, &now)) {
        fail("touch", place.full, reason_of_error(GetLastError()));
    }
}

void ConfinedFolder::remove_file(const fs::path& relative) {
    const Place place = reach_existing(root_of(handle_), path_, relative);
    Opened opened = open_at(place.parent_handle, place.name, DELETE | FILE_READ_ATTRIBUTES,
                            FILE_OPEN, FILE_NON_DIRECTORY_FILE);
    if (!opened.handle) {
        fail("delete", place.full,
             opened.status == file_is_a_directory ? std::string("it is a folder")
                                                  : reason_of_status(opened.status));
    }
    mark_deleted(opened.handle.get(), place.full, "delete");
}

void ConfinedFolder::remove_tree(const fs::path& relative) {
    const Place place = reach_existing(root_of(handle_), path_, relative);
    remove_entry(place.parent_handle, place.name, place.full);
}

std::optional<fs::path> ConfinedFolder::find_link(const fs::path& relative) const {
    const Place place = reach_existing(root_of(handle_), path_, relative);
    const Handle folder = open_in(place, listing_access, FILE_DIRECTORY_FILE, "list");
    return link_below(folder.get(), place.full);
}

void ConfinedFolder::rename(const fs::path& from, const fs::path& to) {
    const Place source = reach_existing(root_of(handle_), path_, from);
    const Place target = reach_existing(root_of(handle_), path_, to);
    const std::string message =
        "Cannot move " + to_utf8(source.full) + " to " + to_utf8(target.full);
    Opened opened =
        open_at(source.parent_handle, source.name, DELETE | FILE_READ_ATTRIBUTES, FILE_OPEN, 0);
    if (!opened.handle) {
        fail_with(message, reason_of_status(opened.status));
    }
    rename_to(opened.handle.get(), target.parent_handle, target.name, true, message);
}

bool ConfinedFolder::link_new(const fs::path& from, const fs::path& to) {
    const Place source = reach_existing(root_of(handle_), path_, from);
    const Place target = reach_existing(root_of(handle_), path_, to);
    const std::string message =
        "Cannot link " + to_utf8(source.full) + " to " + to_utf8(target.full);
    const Handle file = open_in(source, FILE_READ_ATTRIBUTES, FILE_NON_DIRECTORY_FILE, "link");
    const NTSTATUS status =
        name_at(file.get(), target.parent_handle, target.name, false, link_information);
    if (status == name_collision) {
        return false;
    }
    if (!NT_SUCCESS(status)) {
        fail_with(message, reason_of_status(status));
    }
    return true;
}

bool ConfinedFolder::make_folder(const fs::path& relative, fs::perms permissions) {
    const Place place = reach_existing(root_of(handle_), path_, relative);
    Opened opened = open_at(place.parent_handle, place.name, FILE_LIST_DIRECTORY, FILE_CREATE,
                            FILE_DIRECTORY_FILE, security_for(permissions));
    if (!opened.handle) {
        if (opened.status == name_collision) {
            return false;
        }
        fail("create the folder", place.full, reason_of_status(opened.status));
    }
    return true;
}

void ConfinedFolder::set_modified(const fs::path& relative, fs::file_time_type time) {
    const FILETIME modified = to_filetime(time);
    if (components(relative).empty()) {
        if (!SetFileTime(root_of(handle_), nullptr, nullptr, &modified)) {
            fail("put back the modification time of", path_, reason_of_error(GetLastError()));
        }
        return;
    }
    const Place place = reach_existing(root_of(handle_), path_, relative);
    Opened opened = open_at(place.parent_handle, place.name, FILE_WRITE_ATTRIBUTES, FILE_OPEN, 0);
    if (!opened.handle || !SetFileTime(opened.handle.get(), nullptr, nullptr, &modified)) {
        fail("put back the modification time of", place.full,
             opened.handle ? reason_of_error(GetLastError()) : reason_of_status(opened.status));
    }
}

void ConfinedFolder::set_permissions(const fs::path& relative, fs::perms permissions) {
    const Place place = reach_existing(root_of(handle_), path_, relative);
    const Handle entry = open_in(place, FILE_WRITE_ATTRIBUTES, 0, "put back the permissions of");
    FILE_BASIC_INFO basic{};
    if (!GetFileInformationByHandleEx(entry.get(), FileBasicInfo, &basic, sizeof basic)) {
        fail("put back the permissions of", place.full, reason_of_error(GetLastError()));
    }
    const bool read_only = (permissions & fs::perms::owner_write) == fs::perms::none;
    basic.FileAttributes = read_only ? (basic.FileAttributes | FILE_ATTRIBUTE_READONLY)
                                     : (basic.FileAttributes & ~FILE_ATTRIBUTE_READONLY);
    if (basic.FileAttributes == 0) {
        basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    }
    if (!SetFileInformationByHandle(entry.get(), FileBasicInfo, &basic, sizeof basic)) {
        fail("put back the permissions of", place.full, reason_of_error(GetLastError()));
    }
}

void ConfinedFolder::sync(const fs::path& relative) {
    if (components(relative).empty()) {
        // Folders cannot be flushed on Windows; their entries are written with the files.
        return;
    }
    const Place place = reach_existing(root_of(handle_), path_, relative);
    Opened opened = open_at(place.parent_handle, place.name, FILE_WRITE_DATA | FILE_READ_ATTRIBUTES,
                            FILE_OPEN, 0);
    if (!opened.handle) {
        if (opened.status == file_is_a_directory ||
            opened.status == static_cast<NTSTATUS>(0xC0000022L)) {  // a folder: as above
            return;
        }
        fail("write to the disk", place.full, reason_of_status(opened.status));
    }
    if (!FlushFileBuffers(opened.handle.get()) && GetLastError() != ERROR_ACCESS_DENIED) {
        fail("write to the disk", place.full, reason_of_error(GetLastError()));
    }
}

}  // namespace kpa::host
