#pragma once
// The Windows confined folder's building blocks: every component opened by NtCreateFile relative to
// its parent's handle, as a reparse point itself and refused when it is one, and the facts,
// listings, names and removals done through such handles.
#include <windows.h>
#include <winternl.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/entry_facts.h"

namespace kpa::host::nt {

constexpr std::size_t chunk_size = 1 << 16;
constexpr ULONG share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr NTSTATUS name_collision = static_cast<NTSTATUS>(0xC0000035L);
constexpr NTSTATUS not_a_directory = static_cast<NTSTATUS>(0xC0000103L);
constexpr NTSTATUS file_is_a_directory = static_cast<NTSTATUS>(0xC00000BAL);
constexpr auto rename_information = static_cast<FILE_INFORMATION_CLASS>(10);
constexpr auto link_information = static_cast<FILE_INFORMATION_CLASS>(11);
constexpr ACCESS_MASK listing_access = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES;

class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE handle) : handle_(handle) {}
    ~Handle() {
        if (handle_ != nullptr) {
            CloseHandle(handle_);
        }
    }
    Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    Handle& operator=(Handle&& other) noexcept {
        std::swap(handle_, other.handle_);
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return handle_; }
    HANDLE release() { return std::exchange(handle_, nullptr); }
    explicit operator bool() const { return handle_ != nullptr; }

private:
    HANDLE handle_ = nullptr;
};

struct Opened {
    Handle handle;
    NTSTATUS status = 0;
};

// The folder that holds the last component of a path, and that component's name.
struct Place {
    Handle parent;
    HANDLE parent_handle = nullptr;  // null when a folder on the way is missing
    std::wstring name;
    std::filesystem::path full;
};

// The names in the open folder `folder` with their attributes, all read before any is changed, so
// that removing them cannot disturb the listing.
struct FolderEntry {
    std::wstring name;
    DWORD attributes = 0;
};

std::string reason_of_error(DWORD code);

std::string reason_of_status(NTSTATUS status);

[[noreturn]] void fail_with(const std::string& message, const std::string& why);

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path,
                       const std::string& why);

bool is_missing(NTSTATUS status);

// `name` opened in the folder `parent` (a full path when `parent` is null), never through a reparse
// point at the name itself.
Opened open_at(HANDLE parent, const std::wstring& name, ACCESS_MASK access, ULONG disposition,
               ULONG options, PSECURITY_DESCRIPTOR security = nullptr, bool follow_link = false);

// What is made for this user alone (no bits for group or others) gets a DACL that says so; the
// rest inherits the folder's.
PSECURITY_DESCRIPTOR security_for(std::filesystem::perms permissions);

BY_HANDLE_FILE_INFORMATION information_of(HANDLE handle, const std::filesystem::path& path);

std::filesystem::file_time_type to_file_time(const FILETIME& time);

FILETIME to_filetime(std::filesystem::file_time_type time);

// Windows keeps no permission bits: the owner's are the read-only attribute's, the group's and
// others' what the DACL grants accounts other than the owner's (see others_access).
std::filesystem::perms permissions_of(DWORD attributes, HANDLE handle);

EntryFacts facts_of(HANDLE handle, const std::filesystem::path& path);

// The components of a relative path, each a single name: no root, no "." or "..", and no ':',
// which would name a stream of a file rather than a file.
std::vector<std::wstring> components(const std::filesystem::path& relative);

Place reach(HANDLE root, const std::filesystem::path& root_path,
            const std::filesystem::path& relative);

Place reach_existing(HANDLE root, const std::filesystem::path& root_path,
                     const std::filesystem::path& relative);

// The entry at `place`, which must be no reparse point.
Handle open_in(const Place& place, ACCESS_MASK access, ULONG options, const std::string& what);

void write_all(HANDLE file, std::string_view bytes, const std::filesystem::path& path);

void mark_deleted(HANDLE handle, const std::filesystem::path& path, const std::string& what);

// Gives the open entry `handle` the name `name` in the folder `folder` (FileRenameInformation), or
// a second one (FileLinkInformation): both take a name relative to a folder's handle.
NTSTATUS name_at(HANDLE handle, HANDLE folder, const std::wstring& name, bool replace,
                 FILE_INFORMATION_CLASS kind);

void rename_to(HANDLE handle, HANDLE folder, const std::wstring& name, bool replace,
               const std::string& message);

void remove_entry(HANDLE parent, const std::wstring& name, const std::filesystem::path& path);

std::vector<FolderEntry> list_names(HANDLE folder, const std::filesystem::path& path);

void remove_below(HANDLE folder, const std::filesystem::path& path);

// The first reparse point in the open folder `folder` or below it.
std::optional<std::filesystem::path> link_below(HANDLE folder, const std::filesystem::path& path);

}  // namespace kpa::host::nt
