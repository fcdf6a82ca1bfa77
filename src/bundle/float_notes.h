#pragma once

#include <filesystem>
#include <string>
#include <vector>

// The notes on float literals the compiler changed, read off the sources and what they compiled
// to. Notes only: a device with single-precision floats never sees the difference.
namespace kpa::bundle {

struct FloatNote {
    std::string path;  // the source, relative to the package, with slashes
    int line = 0;
    std::string message;
};

// The notes for `source`, named `relative`, compiled to `compiled`; none when either cannot be
// read.
std::vector<FloatNote> float_notes(const std::filesystem::path& source,
                                   const std::filesystem::path& compiled,
                                   const std::string& relative);

// The notes for every source of `folder_path` that the work folder `temp_folder` holds compiled,
// in the order of their names; the generated manifest module has none to give. The package's
// initialiser is read without the import line the run put at its top.
std::vector<FloatNote> work_folder_float_notes(const std::filesystem::path& folder_path,
                                               const std::filesystem::path& temp_folder);

// "app.py:3: message", as the console and the desktop say it.
std::string describe(const FloatNote& note);

}  // namespace kpa::bundle
