#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// `kpa-bundler check`: every problem of a package at once, with nothing in it changed.
namespace kpa::console {

struct Problem {
    std::string message;
    std::string path;  // relative to the package, with slashes; empty for the package itself
    std::optional<int> line;
    std::optional<int> column;
    std::string help;  // the documentation page that explains it, if any
};

struct CheckReport {
    std::vector<Problem> errors;    // what stops the bundle or makes it fail
    std::vector<Problem> warnings;  // what should not ship, or rules that do nothing
    std::vector<Problem> notes;     // worth knowing, never a failure: floats the compiler changes
};

// Reads the package folder `folder_path` (absolute) and compiles copies of its sources in a
// scratch folder elsewhere. Throws Error when the tool's compiler cannot run or the scratch folder
// cannot be made.
CheckReport check_package(const std::filesystem::path& folder_path);

// Whether `name` can be imported as a package: an ASCII Python identifier that is not a keyword.
bool is_package_name(const std::string& name);

}  // namespace kpa::console
