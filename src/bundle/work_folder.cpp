#include "bundle/work_folder.h"

#include <chrono>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "bundle/at_once.h"
#include "host/confined_folder.h"
#include "host/error.h"
#include "host/folder_hold.h"
#include "host/paths.h"
#include "host/private_folder.h"

namespace kpa::bundle {

namespace fs = std::filesystem;

namespace {

// $TMPDIR where it names a folder, else the system's (/tmp; on Windows the TMP or TEMP folder).
fs::path user_temp_folder() {
    const char* const value = std::getenv("TMPDIR");
    std::error_code ignored;
    if (value != nullptr && *value != '\0' && fs::is_directory(value, ignored)) {
        return fs::path(value);
    }
    return host::temp_folder();
}

fs::path real(const fs::path& path) {
    std::error_code error;
    const fs::path resolved = fs::weakly_canonical(path, error);
    return error ? host::comparable_path(path) : resolved;
}

// A run makes its folder and then holds it: a younger one may be a run's that has not yet.
constexpr auto abandoned_after = std::chrono::seconds(60);

// Removes the files below `root` (a link among them is removed, never followed), several at once:
// each removal mostly waits on the file system, which may free the file's blocks there and then.
void remove_files_at_once(const fs::path& root) {
    std::vector<fs::path> folders{root};
    std::vector<fs::path> files;
    for (std::size_t at = 0; at < folders.size(); ++at) {
        std::error_code error;
        for (fs::directory_iterator it(folders[at], error), end; !error && it != end;
             it.increment(error)) {
            std::error_code kind;
            if (it->is_directory(kind) && !it->is_symlink(kind)) {
                folders.push_back(it->path());
            } else {
                files.push_back(it->path());
            }
        }
    }
    for_each_at_once(files.size(), threads_for(files.size()), [&files](std::size_t at) {
        std::error_code ignored;
        fs::remove(files[at], ignored);
    });
}

}  // namespace

void remove_abandoned_work_folders(const fs::path& parent) {
    const std::string prefix = work_folder_prefix;
    std::optional<host::ConfinedFolder> folders;
    try {
        folders.emplace(parent);
    } catch (const host::Error&) {
        return;
    }
    std::error_code error;
    for (fs::directory_iterator it(parent, error), end; !error && it != end; it.increment(error)) {
        const fs::path name = it->path().filename();
        const std::string text = host::to_utf8(name);
        if (!text.starts_with(prefix) || text.size() != prefix.size() + 6) {
            continue;
        }
        try {
            const host::EntryFacts facts = folders->facts(name);
            constexpr fs::perms others = fs::perms::group_all | fs::perms::others_all;
            if (facts.kind != host::EntryFacts::Kind::folder ||
                !host::is_current_user(facts.owner) ||
                (facts.permissions & others) != fs::perms::none ||
                facts.modified > fs::file_time_type::clock::now() - abandoned_after) {
                continue;
            }
            // Held by no run: then no run will come to hold it, and what is in it is nobody's.
            if (host::FolderHold::take(it->path())) {
                folders->remove_tree(name);
            }
        } catch (const host::Error&) {
            // Left for a later run.
        }
    }
}

WorkFolder::WorkFolder(const fs::path& package_folder, const std::optional<fs::path>& temp_dir) {
    const fs::path parent = temp_dir ? *temp_dir : user_temp_folder();
    if (host::is_within(real(parent), real(package_folder))) {
        throw host::Error(
            "The temporary folder " + host::to_utf8(parent) +
            " lies inside the package folder, where the run compiles nothing; set TMPDIR "
            "to a folder outside it and try again");
    }
    remove_abandoned_work_folders(parent);
    const std::optional<fs::path> made = host::make_private_folder(parent, work_folder_prefix);
    if (!made) {
        throw host::Error("Cannot make a folder only you may enter in " + host::to_utf8(parent) +
                          " to compile in; set TMPDIR to a folder of yours and try again");
    }
    path_ = *made;
    hold_ = host::FolderHold::take(path_);
    if (!hold_) {
        std::error_code ignored;
        fs::remove(path_, ignored);
        throw host::Error("Cannot lock the work folder " + host::to_utf8(path_) +
                          " while the run uses it");
    }
}

WorkFolder::~WorkFolder() {
    // Let go first: Windows removes no folder that is held.
    hold_.reset();
    try {
        remove_files_at_once(path_);
    } catch (...) {
        // What is left goes below.
    }
    // Links in it are removed, never followed.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

}  // namespace kpa::bundle
