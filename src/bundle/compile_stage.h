#pragma once

#include <filesystem>

#include "bundle/mpy_cross_locator.h"

// Fills the work folder: the package's tree with every .py compiled to .mpy by mpy-cross and every
// other file copied.
namespace kpa::bundle {

// Compiles with the mpy-cross build for this host in get_base_path(). Returns false after a
// compiler failure has been shown in an error notice; the outputs that landed before it stay in
// `dst_folder`. Throws Error for an unsupported host, a compiler that cannot be started, and a
// folder, copy or move that fails.
bool convert_py_to_mpy(const std::filesystem::path& src_folder,
                       const std::filesystem::path& dst_folder,
                       const std::filesystem::path& exclude_folder);

// The same with the build that the compiler table picks for `host` in `base_path`.
bool convert_py_to_mpy(const std::filesystem::path& src_folder,
                       const std::filesystem::path& dst_folder,
                       const std::filesystem::path& exclude_folder, const HostIdentity& host,
                       const std::filesystem::path& base_path);

}  // namespace kpa::bundle
