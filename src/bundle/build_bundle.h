#pragma once

#include <filesystem>
#include <string>

#include "bundle/manifest_value.h"

namespace kpa::bundle {

// The build phase for a package that has passed the start-up checks: manifest module, compiling,
// the archive, and the restore of the package folder.
void build_bundle(const std::filesystem::path& folder_path, const std::string& file_name,
                  const ManifestValue& manifest);

}  // namespace kpa::bundle
