#pragma once

#include <string>
#include <vector>

#include "manifest/manifest_value.h"

// What a loaded manifest says that its writer may not have meant, beyond missing fields: required
// fields without a value, keys one or two letters from a field or section, fields written at the
// top level, and `attributes` keys the generated module cannot define as one name.
namespace kpa::manifest {

struct ManifestFinding {
    std::string message;
    bool error = false;  // the bundle would fail on the device; otherwise a warning
};

// In the order: empty required fields, misplaced and misspelled keys, attribute keys.
std::vector<ManifestFinding> review_manifest(const ManifestValue& manifest);

// Whether MicroPython reads `name` (UTF-8) as one identifier: a letter, `_` or a non-ASCII
// character first, then those or digits.
bool is_module_name(const std::string& name);

// Levenshtein distance between two ASCII texts.
std::size_t edit_distance(const std::string& a, const std::string& b);

}  // namespace kpa::manifest
