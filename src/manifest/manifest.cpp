/*
 * Turns a manifest path or an already open stream into a parsed value, and checks that value for
 * the required fields. A path is first checked for its file type, then opened and handed on as a
 * stream, whose bytes are collected under a size cap before the YAML parser gets them. Loading
 * problems are thrown with the file's name in front, while validation returns its verdict and
 * message as a pair.
 */
#include "manifest/manifest.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "host/error.h"
#include "host/file_io.h"
#include "host/paths.h"
#include "manifest/yaml_document.h"
#include "texts/texts.h"

namespace kpa::manifest {

void ensure_regular_manifest(const std::filesystem::path& manifest_path) {
    const std::string name = host::to_utf8(manifest_path);
    // A pipe would keep the tool waiting before any dialog, a device would never end.
    std::error_code error;
    // Links are followed, so the type is that of the target. A path with nothing there is refused
    // too, either by its error or by the regular-file check below.
    const std::filesystem::file_status status = std::filesystem::status(manifest_path, error);
    if (!error && std::filesystem::is_directory(status)) {
        error = std::make_error_code(std::errc::is_a_directory);
    }
    if (error) {
        throw host::Error(name + ": cannot be opened: " + error.message());
    }
    if (!std::filesystem::is_regular_file(status)) {
        throw host::Error(name + ": cannot be opened: not a regular file");
    }
}

ManifestValue load_manifest(const std::filesystem::path& manifest_path) {
    const std::string name = host::to_utf8(manifest_path);
    ensure_regular_manifest(manifest_path);
    const host::FileHandle file = host::open_file(manifest_path, "rb");
    if (!file) {
        throw host::Error(name + ": cannot be opened: " + host::errno_reason());
    }
    return load_open_manifest(file.get(), name);
}

ManifestValue load_open_manifest(std::FILE* file, const std::string& name) {
    // Read in pieces, so that a manifest of a few lines costs a few lines; one byte more than
    // allowed tells a manifest that is too large.
    constexpr std::size_t piece = 64 * 1024;
    std::string bytes;
    // Cleared so that a failed read is not explained by a value left from an earlier call.
    errno = 0;
    while (bytes.size() <= largest_manifest) {
        const std::size_t had = bytes.size();
        // With exactly 16777216 bytes read, this asks for one more: getting it makes the size
        // exceed the limit, getting none ends the loop with an accepted file.
        const std::size_t wanted = std::min(piece, largest_manifest + 1 - had);
        bytes.resize(had + wanted);
        const std::size_t read = std::fread(bytes.data() + had, 1, wanted, file);
        bytes.resize(had + read);
        // A short count means end of file or a read error; ferror below tells them apart, before a
        // partial text could be parsed.
        if (read < wanted) {
            break;
        }
    }
    if (std::ferror(file)) {
        throw host::Error(name + ": cannot be read: " + host::errno_reason());
    }
    if (bytes.size() > largest_manifest) {
        throw host::Error(name + ": cannot be read: larger than 16 MiB");
    }
    return parse_yaml_document(bytes, name);
}

// A section that is absent counts as holding nothing. The returned views point at the literals in
// required_fields, so they stay valid after the manifest is gone.
std::vector<std::string_view> missing_fields(const ManifestValue& manifest) {
    const ManifestValue* application = find_key(manifest, "application");
    const ManifestValue* system_requirements = find_key(manifest, "system_requirements");
    std::vector<std::string_view> missing;
    for (const std::string_view field : required_fields) {
        const bool present =
            (application != nullptr && find_key(*application, field) != nullptr) ||
            (system_requirements != nullptr && find_key(*system_requirements, field) != nullptr);
        if (!present) {
            missing.push_back(field);
        }
    }
    return missing;
}

std::pair<bool, std::string> validate_manifest(const ManifestValue& manifest) {
    const std::vector<std::string_view> missing = missing_fields(manifest);
    if (!missing.empty()) {
        return {false, std::string(texts::missing_field_prefix) + std::string(missing.front()) +
                           ".\n" + std::string(texts::see_documentation)};
    }
    return {true, ""};
}

}  // namespace kpa::manifest
