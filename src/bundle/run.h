#pragma once

#include <filesystem>
#include <string>

#include "bundle/frontend.h"
#include "bundle/outcome.h"

namespace kpa::bundle {

// One bundling run, from the folder chooser to its end, speaking through `frontend`. Every
// failure the user can meet has been told when it returns; nothing escapes.
Outcome run_bundler(Frontend& frontend);

// The package's name: the last component of `folder_path`, also when it ends in a separator.
std::string package_file_name(const std::filesystem::path& folder_path);

}  // namespace kpa::bundle
