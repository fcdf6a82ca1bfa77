/*
 * Makes folders that only this user can enter, and removes those that earlier runs left behind.
 * Both sides rest on one name form, a prefix and six characters: mkdtemp fills them in and the
 * removal looks for them, so they must change together. Removal leaves a folder alone when a check
 * fails or cannot be made, and asks endpoint_answers before it takes a socket.
 */
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>

#include "host/private_folder.h"

namespace kpa::host {

namespace fs = std::filesystem;

std::vector<fs::path> private_folder_parents(const fs::path& temp_dir) {
    std::vector<fs::path> parents{temp_dir};
    if (temp_dir != "/tmp") {
        parents.emplace_back("/tmp");
    }
    return parents;
}

// Leaves room for the null that ends sun_path: where the array has 108 bytes, as on Linux, the
// limit is 107.
std::size_t endpoint_path_limit() { return sizeof(sockaddr_un{}.sun_path) - 1; }

std::optional<fs::path> make_private_folder(const fs::path& parent, const std::string& prefix) {
    std::string name = (parent / (prefix + "XXXXXX")).native();
    // mkdtemp makes the folder with mode 0700.
    if (::mkdtemp(name.data()) == nullptr) {
        return std::nullopt;
    }
    struct stat info {};
    // lstat rather than stat, so that a link in the folder's place is seen as a link and refused.
    // 077 masks the rights of group and others: 0750 & 077 is 050, so that mode is refused.
    if (::lstat(name.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
        (info.st_mode & 077) != 0) {
        std::error_code ignored;
        fs::remove(name, ignored);
        return std::nullopt;
    }
    return fs::path(name);
}

namespace {

// Whether a process listens at the Unix-domain socket `path`; never waits (a full backlog counts
// as listening).
bool endpoint_answers(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.native().size() >= sizeof(address.sun_path)) {
        return true;  // not one of ours: leave it
    }
    std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return true;
    }
    // Only ECONNREFUSED (no listener) and ENOENT (no file) count as no answer; errno is read
    // before close can change it.
    const bool answers =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ||
        (errno != ECONNREFUSED && errno != ENOENT);
    ::close(fd);
    return answers;
}

}  // namespace

void remove_abandoned_private_folders(const fs::path& parent, const std::string& prefix,
                                      const std::string& endpoint) {
    std::error_code error;
    for (fs::directory_iterator it(parent, error), end; !error && it != end; it.increment(error)) {
        const fs::path folder = it->path();
        const std::string name = folder.filename().native();
        if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) {
            continue;
        }
        struct stat info {};
        // A modification time in the future gives a negative age, below 60, so that folder is kept
        // as well.
        if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
            info.st_uid != ::geteuid() || (info.st_mode & 0777) != 0700 ||
            ::time(nullptr) - info.st_mtime < 60) {
            continue;
        }
        const fs::path socket = folder / endpoint;
        struct stat socket_info {};
        const bool has_socket = ::lstat(socket.c_str(), &socket_info) == 0;
        if (has_socket && (!S_ISSOCK(socket_info.st_mode) || endpoint_answers(socket))) {
            continue;
        }
        // Anything else in it is not ours to take: then it stays as it is.
        std::error_code unlisted;
        std::size_t entries = 0;
        for (fs::directory_iterator inside(folder, unlisted), last; !unlisted && inside != last;
             inside.increment(unlisted)) {
            ++entries;
        }
        // Exactly the socket, or nothing, may be inside: rmdir takes only an empty folder, and the
        // socket is not to go where the folder would stay.
        if (unlisted || entries != (has_socket ? 1u : 0u)) {
            continue;
        }
        if (has_socket) {
            ::unlink(socket.c_str());
        }
        ::rmdir(folder.c_str());
    }
}

}  // namespace kpa::host
