#pragma once

#include <filesystem>
#include <string>

#include "bundle/file_rules.h"

namespace kpa::bundle {

// Writes the files of `folder_path` (top-down: a folder's own files in listing order, then its
// subfolders) into a ZIP archive at `output_path`, each Deflate-compressed under
// `file_name`/relative/path and stamped with the file's modification time. With rules present
// and not empty, only the files `should_include` takes go in. Prints "------save------" before
// each taken file and then every file's full path, one flushed line each.
//
// The archive replaces `output_path` only once complete: on failure it throws Error naming the
// file and the reason, and leaves whatever was at `output_path` untouched.
void zip_folder(const std::string& file_name, const std::filesystem::path& folder_path,
                const std::filesystem::path& output_path, const PathList& include_paths,
                const PathList& exclude_paths);

}  // namespace kpa::bundle
