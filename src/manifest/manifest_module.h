#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "host/host.h"
#include "manifest/manifest_value.h"

// The generated `manifest` module of a package and the import line that makes the package load
// it. Both are temporary changes to the package folder, undone by cleanup_manifest_files.
namespace kpa::manifest {

// The line break of the files the tool writes on this host: "\r\n" on Windows, else "\n".
std::string_view line_break(bool windows_host = host::built_for_windows);

inline constexpr std::string_view import_line = "from . import manifest";

// The module text: the required fields, then every `attributes` entry, one `NAME = literal` line
// each.
std::string format_manifest_module(const ManifestValue& manifest,
                                   std::string_view eol = line_break());

// The name an `attributes` key takes in the module: its text, upper-cased.
std::string attribute_name(const ManifestValue& key);

// Creates or replaces the file at `path` with the module. Throws Error naming the file.
void convert_yml_to_py(const std::filesystem::path& path, const ManifestValue& manifest,
                       std::string_view eol = line_break());

// Puts the import line at the top of the `__init__.py` of the package folder `path`. Never
// reports anything: when the file is missing or cannot be read or written, it stays as it was.
void manifest_import_init(const std::filesystem::path& path,
                          std::string_view eol = line_break()) noexcept;

// A file the package had before the run wrote over it, to be put back by the restore.
struct OriginalFile {
    std::string bytes;
    std::filesystem::perms permissions = std::filesystem::perms::none;
};

// The regular file at `path` as it is now; nullopt when there is none. Throws Error naming the
// file when it cannot be read.
std::optional<OriginalFile> keep_original_file(const std::filesystem::path& path);

// Undoes both changes where they cannot be put back whole: deletes `manifest.py` from
// `folder_path` (never a folder of that name), then drops every line of `__init__.py` that is
// exactly the import line, leaving the rest byte for byte. Throws Error naming the file and the
// reason.
void cleanup_manifest_files(const std::filesystem::path& folder_path);

}  // namespace kpa::manifest
