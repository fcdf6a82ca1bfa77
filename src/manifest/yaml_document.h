#pragma once

#include <cstddef>
#include <string_view>

#include "manifest/manifest_value.h"

namespace kpa::bundle {

// Collections nested deeper than this are refused: everything that walks the tree recurses.
inline constexpr std::size_t max_nesting_depth = 1000;

// Aliases may add at most about this many bytes of copied values to the tree.
inline constexpr std::size_t max_alias_expansion = 16 * 1024 * 1024;

// Reads the one YAML 1.1 document in `text` (UTF-8) into a value tree, or Null when the text holds
// no document. Throws Error "<source_name>: line L, column C: <problem>" (1-based).
ManifestValue parse_yaml_document(std::string_view text, std::string_view source_name);

}  // namespace kpa::bundle
