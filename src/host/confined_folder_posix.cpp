/*
 * Turns a path below one open folder into system calls that act on a parent handle and a single
 * name. components splits the path, reach walks it into a Place, and the method then works on that
 * Place, so a folder renamed or swapped after the walk does not change where the call lands. Where
 * contents are read or written, the opened handle itself is checked with fstat, not the path. Two
 * recursions over list_names handle whole trees: one removes them, one looks for links. Failures
 * leave through fail, fail_with or OutOfReach, apart from a few outcomes returned as values, such
 * as EEXIST as false in link_new.
 */
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "host/confined_folder.h"
#include "host/descriptor_posix.h"
#include "host/paths.h"

namespace kpa::host {

namespace fs = std::filesystem;

namespace {

// Bytes asked for in one read call: 1 << 16 is 65536.
constexpr std::size_t chunk_size = 1 << 16;

std::string reason(int number) { return std::generic_category().message(number); }

// file_clock may count from another epoch than Unix time, so the value goes through sys_time and
// is not cast directly.
fs::file_time_type to_file_time(const timespec& time) {
    const auto since_epoch =
        std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec);
    return std::chrono::file_clock::from_sys(
        std::chrono::sys_time<std::chrono::nanoseconds>(since_epoch));
}

timespec to_timespec(fs::file_time_type time) {
    const auto since_epoch = std::chrono::file_clock::to_sys(time).time_since_epoch();
    // Rounds down, not toward zero, because tv_nsec must lie in 0 to 999999999 even before 1970:
    // -1.5 s becomes -2 seconds and 500000000 nanoseconds, where truncation would give -1 and a
    // negative rest.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
    return {
        static_cast<time_t>(seconds.count()),
        static_cast<long>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count())};
}

// Shared by the stat, lstat, fstat and fstatat callers. Whether a link shows up as Kind::link
// depends on the call that filled `info`: stat has already followed it, lstat has not.
EntryFacts facts_of(const struct stat& info) {
    EntryFacts facts;
    if (S_ISREG(info.st_mode)) {
        facts.kind = EntryFacts::Kind::regular;
    } else if (S_ISDIR(info.st_mode)) {
        facts.kind = EntryFacts::Kind::folder;
    } else if (S_ISLNK(info.st_mode)) {
        facts.kind = EntryFacts::Kind::link;
    } else {
        // Pipes, sockets and devices all end up here.
        facts.kind = EntryFacts::Kind::other;
    }
    facts.owner = info.st_uid;
    facts.group = info.st_gid;
    // st_mode also carries the file type, which the mask cuts off: 0100644 for a regular file
    // becomes 0644. The set-user-ID, set-group-ID and sticky bits are kept.
    facts.permissions = static_cast<fs::perms>(info.st_mode & 07777);
    facts.size = static_cast<std::uintmax_t>(info.st_size);
    facts.modified = to_file_time(info.st_mtim);
    facts.device = static_cast<std::uint64_t>(info.st_dev);
    facts.inode = static_cast<std::uint64_t>(info.st_ino);
    return facts;
}

// Takes the error number by value, so building the message cannot change it. The reason is passed
// a second time on its own, for callers that want it without the path.
[[noreturn]] void fail(const std::string& what, const fs::path& path, int number) {
    throw FolderError("Cannot " + what + " " + to_utf8(path) + ": " + reason(number),
                      reason(number));
}

// For refusals that have no errno, or whose message names two paths.
[[noreturn]] void fail_with(const std::string& message, const std::string& why) {
    throw FolderError(message + ": " + why, why);
}

// The components of a relative path, each a single name: no root, no "." or "..".
std::vector<std::string> components(const fs::path& relative) {
    // An absolute path has to be refused before the walk: openat ignores its folder handle when
    // the name starts with "/".
    if (relative.has_root_path()) {
        fail_with("Cannot reach " + to_utf8(relative), "not a path inside the folder");
    }
    std::vector<std::string> names;
    for (const fs::path& part : relative) {
        const std::string name = part.native();
        // Doubled or trailing slashes and "." add nothing, so "./a//b/" gives {"a", "b"}, while ""
        // and "." give an empty list, which facts, set_modified and sync take as the folder
        // itself.
        if (name.empty() || name == ".") {
            continue;
        }
        if (name == "..") {
            fail_with("Cannot reach " + to_utf8(relative), "not a path inside the folder");
        }
        names.push_back(name);
    }
    return names;
}

// The folder that holds the last component of a path, and that component's name.
struct Place {
    // Keeps the handle behind parent_fd open, so the Place must outlive every call that uses
    // parent_fd. Empty when the path has one component, since the root handle belongs to the
    // ConfinedFolder.
    Descriptor parent;
    int parent_fd = -1;  // parent's, or the confined folder's own when the path has one component
    std::string name;
    // For messages only; the system calls use parent_fd and name.
    fs::path full;
};

}  // namespace

std::optional<FileIdentity> identity_through_links(const fs::path& path) {
    struct stat info {};
    // Any failure of stat gives none, a folder that may not be searched as well as a missing
    // entry.
    if (::stat(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return FileIdentity{static_cast<std::uint64_t>(info.st_dev),
                        static_cast<std::uint64_t>(info.st_ino)};
}

std::optional<EntryFacts> facts_at(const fs::path& path, bool follow_links) {
    struct stat info {};
    if ((follow_links ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info)) != 0) {
        return std::nullopt;
    }
    return facts_of(info);
}

bool is_current_user(std::uint32_t owner) { return owner == ::geteuid(); }

std::string user_name(std::uint32_t owner) {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    const std::string number = "uid " + std::to_string(owner);
    // A user without an entry is reported as success with `found` left null, so both are checked.
    // Any error, a buffer too small for the entry included, falls back to the number alone.
    if (::getpwuid_r(owner, &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_name != nullptr) {
        // pw_name points into `buffer`, so the name is copied out before the buffer goes away.
        return std::string(found->pw_name) + " (" + number + ")";
    }
    return number;
}

ConfinedFolder::ConfinedFolder(const fs::path& folder, bool follow_link) : path_(folder) {
    // O_DIRECTORY makes the open fail on anything but a folder, and O_CLOEXEC keeps the handle
    // from programs this process starts.
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW);
    handle_ = ::open(folder.c_str(), flags);
    if (handle_ < 0) {
        const int number = errno;
        fail("open the folder", folder, number == ELOOP ? ELOOP : number);
    }
}

ConfinedFolder::~ConfinedFolder() {
    if (handle_ >= 0) {
        ::close(handle_);
    }
}

namespace {

// Walks to the folder that holds `relative`'s last component. ENOENT on the way is returned as
// a place without a parent (parent_fd -1); a link or a file on the way throws OutOfReach.
Place reach(int root, const fs::path& root_path, const fs::path& relative) {
    const std::vector<std::string> names = components(relative);
    Place place;
    place.full = root_path / relative;
    // There is no last name to act on, so methods that accept the folder itself test for an empty
    // path before they call this.
    if (names.empty()) {
        fail_with("Cannot reach " + to_utf8(root_path / relative), "not a path inside the folder");
    }
    place.name = names.back();
    place.parent_fd = root;
    fs::path walked = root_path;
    // Stops before the last component, which is left to the caller. For "a/b/c" it opens "a" from
    // the root and "b" from "a", and returns b's handle with the name "c"; for "c" alone the loop
    // does not run and the root is the parent.
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        walked /= names[i];
        const int fd = ::openat(place.parent_fd, names[i].c_str(),
                                O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            // Saved at once, because the fstatat below may overwrite errno.
            const int number = errno;
            // A name too long for the file system cannot exist there, so it counts as missing.
            if (number == ENOENT || number == ENAMETOOLONG) {
                place.parent_fd = -1;
                return place;
            }
            struct stat info {};
            // With O_DIRECTORY and O_NOFOLLOW together, the error number alone does not reliably
            // tell a link from a plain file, so the entry is looked at again. If it is a folder
            // after all, or cannot be looked at, the first error is reported.
            if (::fstatat(place.parent_fd, names[i].c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
                if (S_ISLNK(info.st_mode)) {
                    throw OutOfReach(to_utf8(walked) + " is a link");
                }
                if (!S_ISDIR(info.st_mode)) {
                    throw OutOfReach(to_utf8(walked) + " is not a folder");
                }
            }
            fail("open the folder", walked, number);
        }
        // From here on the new handle is the parent, and the next component is opened relative to
        // it.
        place.parent = Descriptor(fd);
        place.parent_fd = fd;
    }
    return place;
}

// The place's parent, which must be there.
Place reach_existing(int root, const fs::path& root_path, const fs::path& relative) {
    Place place = reach(root, root_path, relative);
    // facts reads a missing folder on the way as "nothing there"; for callers of this function it
    // is an error.
    if (place.parent_fd < 0) {
        fail("reach", place.full, ENOENT);
    }
    return place;
}

Descriptor open_in(const Place& place, int flags, mode_t mode = 0) {
    const int fd =
        ::openat(place.parent_fd, place.name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        const int number = errno;
        // With O_NOFOLLOW, ELOOP means the last component is a link. When creating with O_EXCL, a
        // link already there gives EEXIST instead and goes to fail.
        if (number == ELOOP) {
            throw OutOfReach(to_utf8(place.full) + " is a link");
        }
        fail("open", place.full, number);
    }
    return Descriptor(fd);
}

// Opened without blocking, so that a pipe swapped in cannot keep the tool waiting, and refused
// unless it is a regular file; `verb` names what failed ("read", "write").
Descriptor open_regular(const Place& place, int flags, const std::string& verb) {
    Descriptor file = open_in(place, flags | O_NONBLOCK);
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) {
        fail(verb, place.full, errno);
    }
    // Checked on the open handle, so the file tested is the one later read or written, whatever
    // happens to its name in between.
    if (!S_ISREG(info.st_mode)) {
        fail_with("Cannot " + verb + " " + to_utf8(place.full), "not a regular file");
    }
    return file;
}

void write_all(int fd, std::string_view bytes, const fs::path& path) {
    // write may take only part of the bytes: if 4 of 10 are taken, the view shrinks to the last 6
    // and the loop goes on. Empty input makes no call at all.
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("write", path, errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

// Declared ahead because it and remove_entry call each other, one level of folders at a time.
void remove_below(int folder, const fs::path& path);

// Removes one entry of any kind. An entry already gone, at the first look or at the unlink, counts
// as removed, so another process deleting in the same tree does not make this fail.
void remove_entry(int parent, const std::string& name, const fs::path& path) {
    struct stat info {};
    if (::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) {
            return;
        }
        fail("remove", path, errno);
    }
    // The look did not follow links, so a link to a folder is no folder here and is unlinked
    // below, its target untouched.
    if (S_ISDIR(info.st_mode)) {
        // O_NOFOLLOW matters even after the check: if the folder was swapped for a link meanwhile,
        // this open fails and the recursion does not enter the target.
        const int fd =
            ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            fail("remove", path, errno);
        }
        // Takes over `fd` and has closed it on return. The folder must be empty before
        // AT_REMOVEDIR can remove it.
        remove_below(fd, path);
        if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
            fail("remove", path, errno);
        }
        return;
    }
    if (::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT) {
        fail("remove", path, errno);
    }
}

// The folder open as `folder`, which it takes over, with the names in it (all read before any
// is changed, so that removing them cannot disturb the listing).
struct FolderNames {
    // closedir also closes the descriptor the listing was made from, so this one member owns both.
    std::unique_ptr<DIR, int (*)(DIR*)> listing;
    std::vector<std::string> names;
};
FolderNames list_names(int folder, const fs::path& path) {
    DIR* listing = ::fdopendir(folder);
    // When fdopendir fails the descriptor is still the caller's, so it is closed here to keep the
    // promise that this function takes it over.
    if (listing == nullptr) {
        const int number = errno;
        ::close(folder);
        fail("list", path, number);
    }
    // Owned before the loop starts, so that an exception while reading still closes the listing.
    FolderNames result{{listing, ::closedir}, {}};
    // readdir returns null both at the end and on an error; only errno tells them apart. It is
    // cleared before each call, because storing a name may change it.
    errno = 0;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            result.names.push_back(name);
        }
        errno = 0;
    }
    if (errno != 0) {
        fail("list", path, errno);
    }
    return result;
}

// Empties the folder open as `folder`, which it closes.
void remove_below(int folder, const fs::path& path) {
    const FolderNames listed = list_names(folder, path);
    DIR* const listing = listed.listing.get();
    const std::vector<std::string>& names = listed.names;
    for (const std::string& name : names) {
        // The listing is still open, so its descriptor serves as the parent for each name. Every
        // level of depth holds one descriptor until its folder is empty.
        remove_entry(::dirfd(listing), name, path / name);
    }
}

// The first link in the folder open as `folder` or below it, which it closes.
std::optional<fs::path> link_below(int folder, const fs::path& path) {
    // Goes depth first in the order the system lists the names, which is not sorted; "first" means
    // first in that order.
    const FolderNames listed = list_names(folder, path);
    DIR* const listing = listed.listing.get();
    const std::vector<std::string>& names = listed.names;
    for (const std::string& name : names) {
        struct stat info {};
        // Unlike in remove_entry, an entry that has vanished is an error here: the search must not
        // answer "no link" for something it could not look at.
        if (::fstatat(::dirfd(listing), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            fail("read the facts of", path / name, errno);
        }
        if (S_ISLNK(info.st_mode)) {
            return path / name;
        }
        if (S_ISDIR(info.st_mode)) {
            const int fd = ::openat(::dirfd(listing), name.c_str(),
                                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) {
                fail("list", path / name, errno);
            }
            if (std::optional<fs::path> found = link_below(fd, path / name)) {
                return found;
            }
        }
    }
    return std::nullopt;
}

}  // namespace

EntryFacts ConfinedFolder::facts(const fs::path& relative) const {
    struct stat info {};
    // The folder itself has no name below a parent, so its own handle is asked.
    if (components(relative).empty()) {
        if (::fstat(handle_, &info) != 0) {
            fail("read the facts of", path_, errno);
        }
        return facts_of(info);
    }
    const Place place = reach(handle_, path_, relative);
    // Returns default facts, just as for a missing last component.
    if (place.parent_fd < 0) {
        return {};
    }
    if (::fstatat(place.parent_fd, place.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        // A name too long for the file system names nothing there either.
        if (errno == ENOENT || errno == ENAMETOOLONG) {
            return {};
        }
        fail("read the facts of", place.full, errno);
    }
    return facts_of(info);
}

OpenedFile ConfinedFolder::open_file(const fs::path& relative, bool follow_link) const {
    const Place place = reach_existing(handle_, path_, relative);
    // Non-blocking, so that a pipe swapped in cannot keep the tool waiting.
    const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW);
    Descriptor file(::openat(place.parent_fd, place.name.c_str(), flags));
    if (!file) {
        const int number = errno;
        // When links are followed, ELOOP means too many links in a row, so it is reported as an
        // ordinary failure.
        if (number == ELOOP && !follow_link) {
            throw OutOfReach(to_utf8(place.full) + " is a link");
        }
        fail("read", place.full, number);
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) {
        fail("read", place.full, errno);
    }
    if (!S_ISREG(info.st_mode)) {
        fail_with("Cannot read " + to_utf8(place.full), "not a regular file");
    }
    // O_NONBLOCK stays: it changes nothing for a regular file.
    FileHandle handle(::fdopen(file.get(), "rb"));
    if (!handle) {
        fail("read", place.full, errno);
    }
    // Must come after fdopen succeeded: until then `file` still has to close the descriptor,
    // afterwards a second close would hit the stream's own.
    file.release();  // the stream owns it now
    // The facts come from the opened handle, so for a followed link they describe its target.
    return {std::move(handle), facts_of(info)};
}

std::string ConfinedFolder::read(const fs::path& relative, std::uintmax_t limit) const {
    const Place place = reach_existing(handle_, path_, relative);
    const Descriptor file = open_regular(place, O_RDONLY, "read");
    std::string bytes;
    std::vector<char> chunk(chunk_size);
    while (true) {
        const ssize_t count = ::read(file.get(), chunk.data(), chunk.size());
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("read", place.full, errno);
        }
        if (count == 0) {
            return bytes;
        }
        // Tested before the chunk is added, so no more than `limit` bytes are kept. With a limit
        // of 100000, chunks of 65536 and 34464 bytes are accepted, and one byte more is refused.
        // Counting what was read also covers a file that grows meanwhile.
        if (bytes.size() + static_cast<std::size_t>(count) > limit) {
            fail_with("Cannot read " + to_utf8(place.full),
                      "larger than " + std::to_string(limit) + " bytes");
        }
        bytes.append(chunk.data(), static_cast<std::size_t>(count));
    }
}

void ConfinedFolder::write_new(const fs::path& relative, std::string_view bytes,
                               fs::perms permissions, bool synced) {
    const Place place = reach_existing(handle_, path_, relative);
    // O_EXCL makes creation fail if the name exists, so the removal below can only follow a file
    // this call created.
    const Descriptor file = open_in(place, O_WRONLY | O_CREAT | O_EXCL,
                                    static_cast<mode_t>(permissions & fs::perms::mask));
    try {
        write_all(file.get(), bytes, place.full);
        if (synced && ::fsync(file.get()) != 0) {
            fail("write", place.full, errno);
        }
    } catch (const Error&) {
        // Half a file is no file: nothing of it stays.
        ::unlinkat(place.parent_fd, place.name.c_str(), 0);
        throw;
    }
}

void ConfinedFolder::rewrite(const fs::path& relative, std::string_view bytes) {
    const Place place = reach_existing(handle_, path_, relative);
    const Descriptor file = open_regular(place, O_WRONLY, "write");
    // Done after open_regular has checked the file, not with O_TRUNC in the open. The file keeps
    // its identity and its other hard links, but a failure from here on leaves it short; replace
    // is the call for all or nothing.
    if (::ftruncate(file.get(), 0) != 0) {
        fail("write", place.full, errno);
    }
    write_all(file.get(), bytes, place.full);
}

void ConfinedFolder::replace(const fs::path& relative, const fs::path& temp, std::string_view bytes,
                             const EntryFacts& like) {
    const Place target = reach_existing(handle_, path_, relative);
    const Place place = reach_existing(handle_, path_, temp);
    const mode_t mode = static_cast<mode_t>(like.permissions & fs::perms::mask);
    {
        // Until owner and mode are set, at most the owner can read or write the file: for 0644 it
        // starts as 0600, for 0444 as 0400. Writing still works in the second case, because the
        // rights are checked when a file is opened, not when it is created.
        const Descriptor file = open_in(place, O_WRONLY | O_CREAT | O_EXCL, mode & 0600);
        try {
            write_all(file.get(), bytes, place.full);
            // As root, the file stays its owner's; as anyone else it is already.
            if (::geteuid() == 0 && ::fchown(file.get(), like.owner, like.group) != 0) {
                fail("write", place.full, errno);
            }
            // The mode is set after fchown, which may clear the set-user-ID and set-group-ID bits,
            // and fsync comes before the rename, so that the new name does not reach the disk
            // ahead of its contents.
            if (::fchmod(file.get(), mode) != 0 || ::fsync(file.get()) != 0) {
                fail("write", place.full, errno);
            }
        } catch (const Error&) {
            ::unlinkat(place.parent_fd, place.name.c_str(), 0);
            throw;
        }
    }
    // Atomic only within one file system; across two, renameat fails and the temporary file is
    // removed.
    if (::renameat(place.parent_fd, place.name.c_str(), target.parent_fd, target.name.c_str()) !=
        0) {
        // Saved before unlinkat, which may change errno.
        const int number = errno;
        ::unlinkat(place.parent_fd, place.name.c_str(), 0);
        fail("write", target.full, number);
    }
}

void ConfinedFolder::touch(const fs::path& relative) {
    // The first element is the access time, left alone, and the second the modification time.
    const timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    const Place place = reach_existing(handle_, path_, relative);
    if (::utimensat(place.parent_fd, place.name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        fail("touch", place.full, errno);
    }
}

void ConfinedFolder::remove_file(const fs::path& relative) {
    const Place place = reach_existing(handle_, path_, relative);
    if (::unlinkat(place.parent_fd, place.name.c_str(), 0) != 0) {
        fail("delete", place.full, errno);
    }
}

void ConfinedFolder::remove_tree(const fs::path& relative) {
    const Place place = reach_existing(handle_, path_, relative);
    // An entry already missing at `relative` is no error here, though a missing folder on the way
    // is.
    remove_entry(place.parent_fd, place.name, place.full);
}

std::optional<fs::path> ConfinedFolder::find_link(const fs::path& relative) const {
    const Place place = reach_existing(handle_, path_, relative);
    // Needs a folder: a plain file or a link at `relative` itself ends in an error, not in a
    // result.
    const int fd = ::openat(place.parent_fd, place.name.c_str(),
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        fail("list", place.full, errno);
    }
    // Hands `fd` over; link_below closes it.
    return link_below(fd, place.full);
}

void ConfinedFolder::rename(const fs::path& from, const fs::path& to) {
    const Place source = reach_existing(handle_, path_, from);
    const Place target = reach_existing(handle_, path_, to);
    if (::renameat(source.parent_fd, source.name.c_str(), target.parent_fd, target.name.c_str()) !=
        0) {
        const int number = errno;
        fail_with("Cannot move " + to_utf8(source.full) + " to " + to_utf8(target.full),
                  reason(number));
    }
}

bool ConfinedFolder::link_new(const fs::path& from, const fs::path& to) {
    const Place source = reach_existing(handle_, path_, from);
    const Place target = reach_existing(handle_, path_, to);
    // Flags of 0 leave out AT_SYMLINK_FOLLOW, so a link at `from` is not followed. linkat itself
    // refuses an existing target, so no separate check is needed that another process could
    // overtake.
    if (::linkat(source.parent_fd, source.name.c_str(), target.parent_fd, target.name.c_str(), 0) !=
        0) {
        const int number = errno;
        if (number == EEXIST) {
            return false;
        }
        fail_with("Cannot link " + to_utf8(source.full) + " to " + to_utf8(target.full),
                  reason(number));
    }
    return true;
}

bool ConfinedFolder::make_folder(const fs::path& relative, fs::perms permissions) {
    const Place place = reach_existing(handle_, path_, relative);
    if (::mkdirat(place.parent_fd, place.name.c_str(),
                  static_cast<mode_t>(permissions & fs::perms::mask)) != 0) {
        // EEXIST says only that the name is taken, by a folder, a file or a link alike.
        if (errno == EEXIST) {
            return false;
        }
        fail("create the folder", place.full, errno);
    }
    return true;
}

void ConfinedFolder::set_modified(const fs::path& relative, fs::file_time_type time) {
    const timespec modified = to_timespec(time);
    // The access time is left as it is.
    const timespec times[2] = {{0, UTIME_OMIT}, modified};
    if (components(relative).empty()) {
        // Works on the open handle, since there is no parent and name for utimensat.
        if (::futimens(handle_, times) != 0) {
            fail("put back the modification time of", path_, errno);
        }
        return;
    }
    const Place place = reach_existing(handle_, path_, relative);
    if (::utimensat(place.parent_fd, place.name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        fail("put back the modification time of", place.full, errno);
    }
}

void ConfinedFolder::set_permissions(const fs::path& relative, fs::perms permissions) {
    const Place place = reach_existing(handle_, path_, relative);
    // The change goes through a handle opened with O_NOFOLLOW, so a link is refused and its
    // target's permissions stay as they are. The process must be able to open the entry for
    // reading. An empty path is refused by reach.
    const Descriptor entry = open_in(place, O_RDONLY | O_NONBLOCK);
    if (::fchmod(entry.get(), static_cast<mode_t>(permissions & fs::perms::mask)) != 0) {
        fail("put back the permissions of", place.full, errno);
    }
}

void ConfinedFolder::sync(const fs::path& relative) {
    // Shared by the folder's own handle and an entry opened for the purpose; a handle open only
    // for reading is enough for fsync.
    const auto sync_fd = [](int fd, const fs::path& path) {
        // Some file systems cannot sync a folder; what they hold is then as safe as it gets.
        if (::fsync(fd) != 0 && errno != EINVAL && errno != ENOTSUP) {
            fail("write to the disk", path, errno);
        }
    };
    if (components(relative).empty()) {
        sync_fd(handle_, path_);
        return;
    }
    const Place place = reach_existing(handle_, path_, relative);
    const Descriptor entry = open_in(place, O_RDONLY | O_NONBLOCK);
    sync_fd(entry.get(), place.full);
}

}  // namespace kpa::host
