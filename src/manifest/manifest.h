#pragma once

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "manifest/manifest_value.h"

namespace kpa::manifest {

// The fields every manifest must hold, under `application` or `system_requirements`.
inline constexpr std::array<std::string_view, 5> required_fields = {
    "name", "description", "version", "minimum_version", "compatible_devices"};

// The largest manifest.yml the tool reads; a bigger one is no manifest a person wrote.
inline constexpr std::size_t largest_manifest = 16 * 1024 * 1024;

// Loads manifest.yml (YAML 1.1, safe loading), which must be a regular file (or a link to one) of
// at most largest_manifest bytes. Throws Error naming the file and the problem; YamlError
// (yaml_document.h) when the text is not YAML, with its line and column.
ManifestValue load_manifest(const std::filesystem::path& manifest_path);

// Throws Error, as load_manifest does, when `manifest_path` is not a regular file (or a link to
// one).
void ensure_regular_manifest(const std::filesystem::path& manifest_path);

// The same from a file already open for reading, named `name` in messages.
ManifestValue load_open_manifest(std::FILE* file, const std::string& name);

// Every required field that neither `application` nor `system_requirements` holds, in the order
// of required_fields; never throws.
std::vector<std::string_view> missing_fields(const ManifestValue& manifest);

// (is_valid, error_message), the message naming the first missing field; never throws.
std::pair<bool, std::string> validate_manifest(const ManifestValue& manifest);

}  // namespace kpa::manifest
