#pragma once

#include <filesystem>
#include <string>

namespace kpa::bundle {

// Puts back whatever an interrupted run left changed in the package folder `folder_path`.
// Returns one line saying what it put back, or an empty text when there was nothing to do. Throws
// Error naming what it could not put back.
std::string recover_folder(const std::filesystem::path& folder_path);

}  // namespace kpa::bundle
