#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "manifest/manifest_value.h"

// The archive's entries as a run would write them, worked out from the package folder alone:
// nothing is compiled and nothing is written.
namespace kpa::bundle {

struct PlannedEntry {
    std::string name;    // file_name/relative/path, with slashes; a source's as its .mpy
    std::string source;  // the package file it is made from, relative, with slashes
    std::filesystem::path source_path;
    std::uintmax_t source_size = 0;
    bool generated = false;  // the manifest module, which the run writes from manifest.yml
    // The full path text of its file in the work folder, as the file rules are matched with it.
    std::string work_path;
};

// Whether the manifest's file rules narrow the plan.
enum class FileRules { apply, ignore };

// The entries that a run on `folder_path` (with the manifest loaded from it) archives, in the
// order the archive takes them by name (WalkOrder::by_name): the compile stage's walk, each .py as
// its .mpy and a package's own x.mpy beside x.py left out, the generated manifest module, and
// (unless `rules` says otherwise) the manifest's file rules applied. A folder that cannot be listed
// is passed over, as the compile stage passes it over; the work folder, if the package holds one,
// is left out.
std::vector<PlannedEntry> plan_entries(const std::filesystem::path& folder_path,
                                       const std::string& file_name, const ManifestValue& manifest,
                                       FileRules rules = FileRules::apply);

}  // namespace kpa::bundle
