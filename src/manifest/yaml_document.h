#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "host/error.h"
#include "manifest/manifest_value.h"

namespace kpa::manifest {

// Collections nested deeper than this are refused: everything that walks the tree recurses.
inline constexpr std::size_t max_nesting_depth = 1000;

// Aliases may add at most about this many bytes of copied values to the tree.
inline constexpr std::size_t max_alias_expansion = 16 * 1024 * 1024;

// A document that cannot be read, with where (1-based) as numbers beside the message.
class YamlError : public host::Error {
public:
    YamlError(const std::string& message, int line, int column)
        : host::Error(message), line_(line), column_(column) {}
    int line() const { return line_; }
    int column() const { return column_; }

private:
    int line_;
    int column_;
};

// Reads the one YAML 1.1 document in `text` (UTF-8) into a value tree, or Null when the text holds
// no document. Throws YamlError "<source_name>: line L, column C: <problem>" (1-based).
ManifestValue parse_yaml_document(std::string_view text, std::string_view source_name);

}  // namespace kpa::manifest
