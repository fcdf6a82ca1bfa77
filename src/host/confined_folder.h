#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "host/entry_facts.h"
#include "host/error.h"
#include "host/file_io.h"

// A folder opened once, and every path below it reached from that handle one component at a time,
// never through a link: whatever stands in the folder (a link to /etc, a folder swapped for a link
// while the tool works) cannot lead an operation outside it. Paths given to it are relative to the
// folder and hold no "..".
//
// POSIX: openat with O_NOFOLLOW on every component, then the *at call on the last one. Windows:
// each component opened relative to its folder's handle as a reparse point itself, and refused
// when it is one.
namespace kpa::host {

// Which file a path names: equal for two names of one file.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

// What the path leads to, links followed; none when nothing is there.
std::optional<FileIdentity> identity_through_links(const std::filesystem::path& path);

// The facts of the entry at `path` itself (a link is a link), or with `follow_links` of what it
// leads to, in one look; none when nothing is there (for a link followed: when it leads nowhere).
// Only its kind, size, time and identity: not its owner.
std::optional<EntryFacts> facts_at(const std::filesystem::path& path, bool follow_links);

// A regular file open for reading, with its facts as the handle gives them.
struct OpenedFile {
    FileHandle file;
    EntryFacts facts;
    FileIdentity identity() const { return {facts.device, facts.inode}; }
};

// Whether `owner` is the effective user of this process.
bool is_current_user(std::uint32_t owner);

// The account name of `owner` with its number ("nobody (uid 65534)"); the number alone when the
// password database has no name for it.
std::string user_name(std::uint32_t owner);

class ConfinedFolder {
public:
    // With `follow_link`, the folder itself may be given through a link (the user's own choice of
    // path); without, a link there is refused too. Throws Error naming the folder.
    explicit ConfinedFolder(const std::filesystem::path& folder, bool follow_link = true);
    ~ConfinedFolder();
    ConfinedFolder(const ConfinedFolder&) = delete;
    ConfinedFolder& operator=(const ConfinedFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // The facts of the entry at `relative` (the folder itself for an empty path); Kind::none when
    // nothing is there, its folder included. Throws OutOfReach when a folder on the way is a link
    // or not a folder, Error for any other failure.
    EntryFacts facts(const std::filesystem::path& relative) const;

    // The bytes of the regular file at `relative`, refused past `limit` bytes. Throws Error.
    std::string read(const std::filesystem::path& relative, std::uintmax_t limit) const;

    // The regular file at `relative`, open for reading; with `follow_link` its last component may
    // be a link, which is followed (never a folder on the way). Throws OutOfReach for a link that
    // may not be followed, Error for anything but a regular file (never waiting on a pipe) and any
    // other failure.
    OpenedFile open_file(const std::filesystem::path& relative, bool follow_link = false) const;

    // Creates the file at `relative`, which must not exist, with `bytes` and `permissions`
    // (subject to the umask); with `synced`, on the disk before it returns. Throws Error, and then
    // removes what it created.
    void write_new(const std::filesystem::path& relative, std::string_view bytes,
                   std::filesystem::perms permissions, bool synced = false);

    // Writes `bytes` over the regular file at `relative`, keeping its permissions. Throws Error.
    void rewrite(const std::filesystem::path& relative, std::string_view bytes);

    // Puts a new regular file with `bytes` in the place of the one at `relative`, atomically: it
    // is written as `temp` (a name beside it, which must not exist) and synced, given the
    // permission bits, and where the process may the owner and group, of `like`, then renamed over
    // it. A kill leaves either the old file or the new one, and at worst `temp`. Throws Error.
    void replace(const std::filesystem::path& relative, const std::filesystem::path& temp,
                 std::string_view bytes, const EntryFacts& like);

    // Sets the modification time of the entry itself to now. Throws Error.
    void touch(const std::filesystem::path& relative);

    // Removes the file or link at `relative` (never a folder). Throws Error.
    void remove_file(const std::filesystem::path& relative);

    // Removes the folder at `relative` with everything in it; links in it are removed, never
    // followed. Throws Error naming what could not be removed.
    void remove_tree(const std::filesystem::path& relative);

    // The first link in the folder at `relative` or anywhere below it (its full path); none when
    // there is none. Throws Error.
    std::optional<std::filesystem::path> find_link(const std::filesystem::path& relative) const;

    // Moves the entry at `from` to `to`, both below the folder, replacing what is at `to`. Throws
    // Error.
    void rename(const std::filesystem::path& from, const std::filesystem::path& to);

    // Gives the file at `from` the second name `to` (a hard link), never replacing anything: false
    // when `to` already exists. Throws Error for any other failure.
    bool link_new(const std::filesystem::path& from, const std::filesystem::path& to);

    // Creates the folder at `relative` with `permissions` (subject to the umask); false when
    // something is there already. Throws Error.
    bool make_folder(const std::filesystem::path& relative, std::filesystem::perms permissions);

    // The modification time of the entry itself (a link's own). Throws Error.
    void set_modified(const std::filesystem::path& relative, std::filesystem::file_time_type time);

    // The permission bits of the regular file or folder at `relative`. Throws Error.
    void set_permissions(const std::filesystem::path& relative, std::filesystem::perms permissions);

    // Writes what the system holds of the file or folder at `relative` to the disk. Throws Error.
    void sync(const std::filesystem::path& relative = {});

private:
    std::filesystem::path path_;
    int handle_ = -1;
};

}  // namespace kpa::host
