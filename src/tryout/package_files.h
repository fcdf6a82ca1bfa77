#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kpa::tryout {

struct PackageFile {
    std::string name;  // the entry's name, "clock/lib/face.mpy"
    std::string bytes;
};

// An archive's files, read into memory (never onto the disk), below its one top folder, the
// package.
struct PackageFiles {
    std::string package;  // "clock"
    std::vector<PackageFile> files;
};

// As much as try takes into MicroPython's memory.
inline constexpr std::uint64_t most_package_bytes = 32 * 1024 * 1024;
inline constexpr std::int64_t most_package_entries = 65536;

// Reads `archive`. Throws Error naming the archive and what is wrong: not a ZIP archive, an entry
// name that is absolute, climbs out (`..`) or is not UTF-8, files beside or outside one top
// folder, no `__init__.mpy` or `__init__.py` in it, more than most_package_bytes or
// most_package_entries.
PackageFiles read_package_files(const std::filesystem::path& archive);

}  // namespace kpa::tryout
