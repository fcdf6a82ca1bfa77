#include "bundle/save_path.h"

#include <system_error>

#include "host/paths.h"

namespace kpa::bundle {

namespace fs = std::filesystem;

namespace {

std::string kind_of(fs::file_type type) {
    switch (type) {
        case fs::file_type::directory:
            return "a folder";
        case fs::file_type::symlink:
            return "a link";
        case fs::file_type::fifo:
            return "a pipe";
        case fs::file_type::socket:
            return "a socket";
        case fs::file_type::block:
        case fs::file_type::character:
            return "a device";
        default:
            return "not a regular file";
    }
}

// By the folders' identity as well as their names: a bind mount or a case-insensitive file
// system gives the package folder other names.
bool lies_in(const fs::path& folder, const fs::path& package) {
    if (host::is_within(folder, package)) {
        return true;
    }
    for (fs::path above = folder;; above = above.parent_path()) {
        std::error_code error;
        if (fs::equivalent(above, package, error)) {
            return true;
        }
        if (above == above.parent_path()) {
            return false;
        }
    }
}

}  // namespace

SavePlace resolve_save_path(const fs::path& chosen, const fs::path& package_folder) {
    const std::string named = host::to_utf8(chosen);
    std::error_code error;
    const fs::path absolute = fs::absolute(chosen, error).lexically_normal();
    if (error || !absolute.has_filename() || absolute.filename() == "..") {
        return {{}, "The archive cannot be saved as " + named + ": it names no file"};
    }
    const fs::path folder = fs::canonical(absolute.parent_path(), error);
    if (error) {
        return {{},
                "The archive cannot be saved as " + named + ": its folder " +
                    host::to_utf8(absolute.parent_path()) + " cannot be used: " + error.message()};
    }
    const fs::path path = folder / absolute.filename();
    const fs::path package = fs::canonical(package_folder, error);
    if (!error && lies_in(folder, package)) {
        return {{},
                "The archive cannot be saved as " + named + ": it is inside the package folder " +
                    host::to_utf8(package) + "; choose a place outside it"};
    }
    const fs::file_status status = fs::symlink_status(path, error);
    if (fs::exists(status) && !fs::is_regular_file(status)) {
        return {{},
                "The archive cannot replace " + named + ": it is " + kind_of(status.type()) +
                    ", not a regular file; choose another name"};
    }
    return {path, {}};
}

}  // namespace kpa::bundle
