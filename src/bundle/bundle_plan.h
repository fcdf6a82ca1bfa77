#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bundle/problem.h"
#include "host/confined_folder.h"
#include "manifest/manifest_value.h"

// The plan of a bundle, worked out once from the package folder and its manifest before anything
// is written: every file the work folder will hold, in the archive's order, and what the run does
// with it. The journal, the compile stage, the archive writer, `list` and `check` all read it;
// nothing else derives a work path or an entry name.
namespace kpa::bundle {

enum class EntryAction {
    compiled,   // a .py of the package, compiled to .mpy
    copied,     // any other file, copied as it is
    generated,  // the manifest module, which the run writes from manifest.yml and compiles
};

struct PlanEntry {
    // The file the run compiles or copies: in the package folder (for the generated module, where
    // a manifest.py of the package would be).
    std::filesystem::path source_path;
    // What the user knows it by: its path in the package, with slashes ("manifest.yml" for the
    // generated module).
    std::string source;
    EntryAction action = EntryAction::copied;
    // Its file in the work folder.
    std::filesystem::path work_path;
    // Its name in the archive: the package's name, a slash, its path in the work folder.
    std::string name;
    // Whether the manifest's file rules take it; a file they leave out is neither compiled nor
    // copied.
    bool shipped = true;
    std::uintmax_t source_size = 0;
    // Its time when the plan was made, before the run changes anything (the run amends
    // __init__.py and writes the module): the entry's time, so that it depends on the package
    // alone. None when it cannot be read.
    std::optional<std::filesystem::file_time_type> source_time = std::nullopt;
    // Whether the source is a link, and the file it led to when the plan was made (none when it
    // led nowhere): the one file the run may read through it.
    bool through_link = false;
    std::optional<host::FileIdentity> link_target = std::nullopt;
    // The file the plan found there (what a link led to, for a link): a run reads no other.
    std::optional<host::FileIdentity> identity = std::nullopt;
    // For a source: whether the package holds a file of its compiled name beside it (x.mpy beside
    // x.py), which its fresh build takes the place of.
    bool beside_own_build = false;
};

struct BundlePlan {
    std::filesystem::path folder_path;  // absolute, normalised
    std::string file_name;              // the top folder of every entry name
    // The work folder: inside folder_path as the plan is made, for the file rules and entry names
    // to be read against; in_work_folder moves it to where a run works.
    std::filesystem::path temp_folder;
    // The package folder as the plan found it: a run reads only from that folder.
    std::optional<host::FileIdentity> folder_identity;
    // Every file of the work folder to be, in archive order: the byte order of the names in each
    // folder, a folder's files before its subfolders.
    std::vector<PlanEntry> entries;
    // Every folder the walk entered, in its order, the package folder first: where the run reads.
    std::vector<std::filesystem::path> folders;
    // Every link to a folder in those, in the walk's order: never followed.
    std::vector<std::filesystem::path> folder_links;
    // What in the package tree the archive cannot take, found by the walk: errors, each path with
    // slashes and its bytes shown readably.
    std::vector<Problem> problems;

    // Where the compiler writes beside each source it compiles (x.mpy beside x.py), in order.
    std::vector<std::filesystem::path> compiler_outputs() const;
};

// `plan` with its work folder, and every work path, moved to `work_folder`.
BundlePlan in_work_folder(BundlePlan plan, const std::filesystem::path& work_folder);

// The path of `entry`'s source below the package folder, for reading through its handle.
std::filesystem::path relative_source(const BundlePlan& plan, const PlanEntry& entry);

// Whether the plan holds the manifest module the run generates; a folder compiled on its own (a
// check's scratch copy, a test) has none.
enum class ManifestModule { generated, none };

// Given each file that is to ship, open through the package folder's handle, once the walk is
// done: its entry, the entry's index, and the file. Called on several threads at once.
using ShippedFileReader =
    std::function<void(const PlanEntry& entry, std::size_t index, std::FILE* file)>;

// The plan of a run on `folder_path` with `manifest` (loaded from it; an empty one when it has
// none). Reads the folder, changes nothing; never throws for what it finds in the tree, which
// lands in `problems`: a name that is not UTF-8, a folder that cannot be listed, and a file that
// is to ship but cannot be read (a dangling link, a FIFO, a socket, a device, no permission).
// The package's own work folder, if it holds one, is left out. Every file that is to ship is
// opened, and given to `read` when there is one.
BundlePlan plan_bundle(const std::filesystem::path& folder_path,
                       const manifest::ManifestValue& manifest,
                       ManifestModule module = ManifestModule::generated,
                       const ShippedFileReader& read = {});

// The package's name: the last component of `folder_path`, also when it ends in a separator.
std::string package_file_name(const std::filesystem::path& folder_path);

}  // namespace kpa::bundle
