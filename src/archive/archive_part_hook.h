#pragma once

#include <filesystem>
#include <functional>

namespace kpa::archive {

// Told, before it is created, the file the archive is written to until it is whole (beside
// `output_path`, so that the last step is a rename on one file system): a run records it, so that
// what a kill leaves there can be removed later. What it throws ends zip_folder before anything is
// written. Told again, with another name, in the unlikely case that one is already taken.
using ArchivePartHook = std::function<void(const std::filesystem::path& part_path)>;

}  // namespace kpa::archive
