#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "contents/archive_check.h"

// What differs between two archives: their entries by content, and the manifest module's
// constants.
namespace kpa::contents {

enum class Change { added, removed, changed };

struct EntryChange {
    Change change = Change::changed;
    std::string name;  // below the top folder when both archives have one, else as stored
    std::optional<EntryDigest> before;
    std::optional<EntryDigest> after;
};

struct ConstantChange {
    std::string name;
    std::optional<std::string> before;  // none where the archive does not set it
    std::optional<std::string> after;
};

struct ArchiveDiff {
    ArchiveReport before;
    ArchiveReport after;
    std::vector<EntryChange> entries;  // in the order of the first archive, then the second's
    std::vector<ConstantChange> constants;
    bool identical() const { return entries.empty() && constants.empty(); }
};

// Reads both archives whole (as check_archive does) and compares them. Throws Error when either
// cannot be read as an archive at all.
ArchiveDiff diff_archives(const std::filesystem::path& before, const std::filesystem::path& after);

}  // namespace kpa::contents
