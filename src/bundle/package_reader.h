#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "bundle/bundle_plan.h"
#include "host/confined_folder.h"

// The package's files as a run reads them: through the one handle of the package folder, one name
// at a time, never through a link the plan did not find, and never one that leads elsewhere than
// it did then. The run writes nothing there.
namespace kpa::bundle {

class PackageReader {
public:
    // Opens the package folder of `plan`, which must outlive the reader. Throws Error when the
    // folder cannot be opened, or is a link, or is not the folder the plan was made of.
    explicit PackageReader(const BundlePlan& plan);
    PackageReader(const PackageReader&) = delete;
    PackageReader& operator=(const PackageReader&) = delete;

    // The source of `entry`, open for reading. Throws FolderError naming it and why: a folder on
    // the way or the file itself that is a link now, a link that leads elsewhere, anything but a
    // regular file.
    host::OpenedFile open(const PlanEntry& entry) const;

    // The source of `entry` into a new file `to` (which must not exist; mode 0600), after
    // `preface`, streamed. Throws Error, and then `to` is gone.
    void copy(const PlanEntry& entry, const std::filesystem::path& to,
              std::string_view preface = {}) const;

    // One source to copy: `entry`'s, into `to`, after `preface`.
    struct Copy {
        const PlanEntry* entry = nullptr;
        std::filesystem::path to;
        std::string_view preface;
    };
    // Each of `copies` as copy() makes it, several at once. Throws the Error of the first of them
    // that fails, after the others have ended; those made stay.
    void copy_all(const std::vector<Copy>& copies) const;

private:
    const BundlePlan& plan_;
    host::ConfinedFolder folder_;
};

}  // namespace kpa::bundle
