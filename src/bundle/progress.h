#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>

namespace kpa::bundle {

// Called between files of long work: the file about to be handled, how many files are done
// and how many there are in all. Empty when nobody is watching.
using Progress =
    std::function<void(const std::filesystem::path& file, std::size_t done, std::size_t total)>;

}  // namespace kpa::bundle
