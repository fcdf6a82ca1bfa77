#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "contents/archive_reader.h"
#include "contents/mpy_file.h"

// What an archive someone else made holds and whether a device may take it: read in memory,
// never unpacked to disk, its modules never run.
namespace kpa::contents {

struct Finding {
    std::string message;
    std::string entry;  // the entry's name as stored; empty for the archive as a whole
};

struct CompiledModule {
    std::string entry;
    std::string version;  // "6"
};

struct EntryDigest {
    std::string name;
    std::uint64_t size = 0;
    std::string sha256;  // hex; empty for a folder entry or one that could not be read
};

struct ArchiveReport {
    std::vector<ArchiveEntry> entries;
    std::string top_folder;  // empty when the entries do not share one
    std::vector<Finding> errors;
    std::vector<Finding> warnings;
    std::vector<CompiledModule> modules;
    std::vector<EntryDigest> digests;  // every entry, in the archive's order
    // The constants of the manifest module, when it could be read.
    std::optional<std::vector<ModuleConstant>> constants;
};

// Reads every entry of the archive at `path` and checks it as a device's installer would take it:
// one top folder holding __init__.mpy and manifest.mpy; entry names that stay inside the folder
// they are unpacked into (not absolute, no `..`, no backslash or control character, UTF-8, each
// once); no setuid, setgid or sticky bit, no link or device; every .mpy file readable as version
// 6; every entry unpacking whole with its checksum; the manifest module's constants, the required
// ones among them. Throws Error only when the file cannot be read as an archive at all.
ArchiveReport check_archive(const std::filesystem::path& path);

}  // namespace kpa::contents
