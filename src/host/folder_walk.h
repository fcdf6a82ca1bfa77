#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

// The one walk of a package tree that the compile stage and the archive writer share, so that
// both take the files in the same order.
namespace kpa::host {

// One folder of the walk: its path, its path below the walk's root as a text with a slash after
// each component ("" for the root, "lib/" below it), and its entries that are not folders, in
// listing order; and its links to folders, which the walk does not enter.
struct WalkedFolder {
    std::filesystem::path folder;
    std::string relative;
    std::vector<std::filesystem::path> files;
    std::vector<std::filesystem::path> folder_links;
};

// In which order each folder's files, and then its subfolders, are taken.
enum class WalkOrder {
    listing,  // as the file system lists them
    by_name,  // by the bytes of their UTF-8 names, the same on every file system
};

// What to do with a folder that cannot be listed to its end.
enum class UnlistableFolder {
    pass_over,  // leave it and everything below it out
    fail,       // throw Error naming it and the system's reason
};

// Told of a folder that cannot be listed to its end, and the system's reason, when it is passed
// over.
using UnlistableReport =
    std::function<void(const std::filesystem::path& folder, const std::string& reason)>;

// Visits `root` top-down and depth first: a folder with its own files, then each of its
// subfolders, both in `order`. A link to a folder is neither entered nor counted as a file, so a
// link cannot make the walk loop; an entry whose kind cannot be read counts as a file, which then
// fails wherever it is read. Folders for which `leave_out` is true are not visited, nor is
// anything below them.
void walk_top_down(const std::filesystem::path& root, UnlistableFolder unlistable,
                   const std::function<bool(const std::filesystem::path&)>& leave_out,
                   const std::function<void(const WalkedFolder&)>& visit,
                   WalkOrder order = WalkOrder::listing, const UnlistableReport& passed_over = {});

}  // namespace kpa::host
