#pragma once

#include <filesystem>
#include <optional>

#include "host/folder_hold.h"

// Where a run compiles: a folder of its own in the user's temporary folder, never in the package.
// The compiler writes beside what it is given, and so can a program it starts; in a folder that
// only this user may enter, nothing of it can reach another user's files, and nothing is left in
// the package.
namespace kpa::bundle {

// What names the work folders, for the next run to tell those a killed run left.
inline constexpr const char* work_folder_prefix = "kpa-bundler-work-";

class WorkFolder {
public:
    // A fresh folder of mode 0700 (on Windows, a DACL for this user alone) in `temp_dir` (the
    // user's temporary folder by default, $TMPDIR where set), held locked while the object lives
    // and removed with everything in it when it goes. Work folders there that a killed run of this
    // user left (this user's own, mode 0700, older than a minute, locked by no run) are removed
    // first. Throws Error when it cannot be made, or when `temp_dir` lies inside `package_folder`.
    explicit WorkFolder(const std::filesystem::path& package_folder,
                        const std::optional<std::filesystem::path>& temp_dir = std::nullopt);
    ~WorkFolder();
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    std::optional<host::FolderHold> hold_;  // tells a live run's folder from a left one
};

// Removes the work folders in `parent` that runs of this user left: see WorkFolder.
void remove_abandoned_work_folders(const std::filesystem::path& parent);

}  // namespace kpa::bundle
