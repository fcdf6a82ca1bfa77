#include "bundle/compile_server_host.h"

#include <system_error>

#ifdef _WIN32
#include <QDir>
#include <QRandomGenerator>

#include "bundle/paths.h"
#else
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace kpa::bundle {

namespace fs = std::filesystem;

#ifdef _WIN32

std::vector<fs::path> private_folder_parents(const fs::path& temp_dir) { return {temp_dir}; }

std::size_t endpoint_path_limit() { return 107; }  // UNIX_PATH_MAX of afunix.h, less its NUL

std::optional<fs::path> make_private_folder(const fs::path& parent, const std::string& prefix) {
    // The user's temporary folder lies in the profile, which only the user (and administrators)
    // may enter; a new folder there inherits that ACL.
    const QString name = QString::fromStdString(prefix) +
                         QString::number(QRandomGenerator::system()->generate64(), 36);
    if (!QDir(to_qstring(parent)).mkdir(name)) {
        return std::nullopt;
    }
    return parent / to_path(name);
}

#else

std::vector<fs::path> private_folder_parents(const fs::path& temp_dir) {
    std::vector<fs::path> parents{temp_dir};
    if (temp_dir != "/tmp") {
        parents.emplace_back("/tmp");
    }
    return parents;
}

std::size_t endpoint_path_limit() { return sizeof(sockaddr_un{}.sun_path) - 1; }

std::optional<fs::path> make_private_folder(const fs::path& parent, const std::string& prefix) {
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
