/*
 * Makes a folder that only this user can enter, and says where one may go and how long an
 * endpoint's path may be. On Windows make_private_folder gives none, so a caller must be ready to
 * do without; on POSIX a folder is handed out only after its type, owner and mode are checked.
 */
#include "host/private_folder.h"

#include <system_error>

#ifndef _WIN32
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace kpa::bundle {

namespace fs = std::filesystem;

#ifdef _WIN32

std::vector<fs::path> private_folder_parents(const fs::path& temp_dir) { return {temp_dir}; }

std::size_t endpoint_path_limit() { return 256; }

// The named-pipe endpoint is not written yet: no server, and the compilers run by themselves.
std::optional<fs::path> make_private_folder(const fs::path&, const std::string&) {
    return std::nullopt;
}

#else

std::vector<fs::path> private_folder_parents(const fs::path& temp_dir) {
    std::vector<fs::path> parents{temp_dir};
    if (temp_dir != "/tmp") {
        parents.emplace_back("/tmp");
    }
    return parents;
}

// One byte of sun_path is kept for the terminating null.
std::size_t endpoint_path_limit() { return sizeof(sockaddr_un{}.sun_path) - 1; }

std::optional<fs::path> make_private_folder(const fs::path& parent, const std::string& prefix) {
    // mkdtemp writes the chosen name over the six X's, so it needs a writable string of its own.
    std::string name = (parent / (prefix + "XXXXXX")).native();
    // mkdtemp makes the folder with mode 0700.
    if (::mkdtemp(name.data()) == nullptr) {
        return std::nullopt;
    }
    struct stat info {};
    if (::lstat(name.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
        (info.st_mode & 077) != 0) {
        std::error_code ignored;
        fs::remove(name, ignored);
        return std::nullopt;
    }
    return fs::path(name);
}

#endif

}  // namespace kpa::bundle
