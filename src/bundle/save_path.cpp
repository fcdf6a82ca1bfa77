#include "bundle/save_path.h"

#include <system_error>

#include "host/error.h"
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

SavePlace resolve_save_path(const fs::path& chosen, const fs::path& package_folder,
                            bool missing_folders_made) {
    const std::string named = host::to_utf8(chosen);
    std::error_code error;
    const fs::path absolute = fs::absolute(chosen, error).lexically_normal();
    if (error || !absolute.has_filename() || absolute.filename() == "..") {
        return {{}, "The archive cannot be saved as " + named + ": it names no file"};
    }
    // The folders of the path that are missing are made when the archive is written: only the
    // part that exists is resolved, and the rest cannot hold a link.
    fs::path existing = absolute.parent_path();
    fs::path missing;
    while (missing_folders_made && existing != existing.root_path() &&
           !host::entry_exists(existing)) {
        missing = missing.empty() ? existing.filename() : existing.filename() / missing;
        existing = existing.parent_path();
    }
    fs::path folder = fs::canonical(existing, error);
    if (!error && !missing.empty() && !fs::is_directory(folder, error)) {
        error = std::make_error_code(std::errc::not_a_directory);
    }
    if (error) {
        return {{},
                "The archive cannot be saved as " + named + ": its folder " +
                    host::to_utf8(existing) + " cannot be used: " + error.message()};
    }
    if (!missing.empty()) {
        folder /= missing;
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

SaveFolders::SaveFolders(const fs::path& folder) {
    std::vector<fs::path> missing;
    for (fs::path above = folder; !host::entry_exists(above) && above != above.parent_path();
         above = above.parent_path()) {
        missing.push_back(above);
    }
    for (auto each = missing.rbegin(); each != missing.rend(); ++each) {
        std::error_code error;
        // Made by someone else meanwhile: theirs, never removed.
        if (fs::create_directory(*each, error)) {
            made_.push_back(*each);
        } else if (error) {
            throw host::Error("Cannot create the folder " + host::to_utf8(*each) +
                              " for the archive: " + error.message());
        }
    }
}

SaveFolders::~SaveFolders() {
    for (auto each = made_.rbegin(); each != made_.rend(); ++each) {
        std::error_code error;
        // Only while empty: what another put there stays, and so do the folders above it.
        if (!fs::remove(*each, error)) {
            return;
        }
    }
}

}  // namespace kpa::bundle
