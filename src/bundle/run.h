#pragma once

#include <filesystem>
#include <string>

namespace kpa::bundle {

// One bundling run, from the folder chooser to its end. Every failure the user can meet is told
// in a dialog; nothing escapes.
void main();

// The package's name: the last component of `folder_path`, also when it ends in a separator.
std::string package_file_name(const std::filesystem::path& folder_path);

}  // namespace kpa::bundle
