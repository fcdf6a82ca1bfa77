#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/host.h"
#include "manifest/manifest_value.h"

// Which files of the work folder go into the archive, from the manifest's `files` section.
namespace kpa::archive {

// Absolute, normalised path texts (UTF-8, the host's separators). Absent: every file is taken.
using PathList = std::optional<std::vector<std::string>>;

// (include_paths, exclude_paths): both absent, or both present. Never throws: a `files` section
// that cannot be used means no rules.
std::pair<PathList, PathList> resolve_file_rules(const manifest::ManifestValue& manifest,
                                                 const std::filesystem::path& temp_folder);

// Whether the file at the full path text `file_path` is taken. Entries ending in `.py` also take
// the compiled `.mpy` form (the comparison is on plain text, not on path components); a path that
// ends in manifest.yml, manifest.py or manifest.mpy, at any depth, is always taken, so that no rule
// can leave the manifest or its module out.
bool should_include(std::string_view file_path, const std::vector<std::string>& include_paths,
                    const std::vector<std::string>& exclude_paths);

// The text a rule entry matches as a prefix: a source file's name without its `.py`, so that it
// takes the compiled form too.
std::string_view rule_prefix(std::string_view entry);

// Lexical normalising: repeated separators and `.` components go, `..` takes away the component
// before it, no separator stays at the end; the windows style writes backslashes.
std::string normalise_path(std::string_view path, host::PathStyle style);

// `entry` appended to `base` unless it is absolute, then normalised.
std::string join_rule_path(std::string_view base, std::string_view entry, host::PathStyle style);

}  // namespace kpa::archive
