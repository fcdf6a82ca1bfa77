#pragma once

#include <filesystem>
#include <string>
#include <vector>

// Where an archive may be saved: outside the package folder, as a regular file or a new one.
namespace kpa::bundle {

// The save path with its folder resolved once (links and `..` taken out), so that the archive is
// written, synced and named in one place however the links change meanwhile; or why it may not be
// used.
struct SavePlace {
    std::filesystem::path path;  // empty when refused
    std::string refusal;         // what the user is told, naming the path as given
};

// `chosen` taken as relative to the working directory; folders of its path that do not exist yet
// are allowed when `missing_folders_made` (SaveFolders makes them), else refused; `package_folder`
// is the package's real path. Refused: a folder that cannot be resolved, a place inside the package
// folder (the archive would replace the package's files, or the restore would delete it, or it
// would ship in the next bundle), and an existing entry that is not a regular file (a pipe, a
// device, a link, a folder), which the archive would replace.
SavePlace resolve_save_path(const std::filesystem::path& chosen,
                            const std::filesystem::path& package_folder,
                            bool missing_folders_made = false);

// The folders made for an archive, removed again (those still empty) unless kept: an archive
// that was not written leaves no folders behind.
class SaveFolders {
public:
    // Makes the missing folders of `folder`, outermost first. Throws host::Error.
    explicit SaveFolders(const std::filesystem::path& folder);
    SaveFolders(const SaveFolders&) = delete;
    SaveFolders& operator=(const SaveFolders&) = delete;
    ~SaveFolders();

    void keep() { made_.clear(); }

private:
    std::vector<std::filesystem::path> made_;
};

}  // namespace kpa::bundle
