#pragma once

#include <string>
#include <string_view>

// The manifest.yml `init` writes, which --help and the README show for a package named clock.
namespace kpa::console {

// Marks every value the developer must replace before publishing.
inline constexpr std::string_view placeholder_mark = "CHANGE ME";

// A commented manifest.yml for the package `name` (UTF-8): every required field in its section,
// the name and a description from `name`, placeholders marked, an `attributes` example and a
// commented-out `files` section. It loads as it stands.
std::string manifest_template(std::string_view name);

// The package initialiser `init` writes beside it.
std::string initialiser_template(std::string_view name);

}  // namespace kpa::console
