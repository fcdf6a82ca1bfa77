#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The value tree of a loaded manifest.yml: plain data, one node per YAML node.
namespace kpa::manifest {

struct ManifestValue;
struct ManifestEntry;

struct Null {
    bool operator==(const Null&) const = default;
};

// Kept as canonical decimal text ("-31", "0"): manifest integers may exceed 64 bits, and
// MicroPython's integers are unbounded too.
struct Integer {
    std::string decimal;
    bool operator==(const Integer&) const = default;
};

// A YAML 1.1 timestamp, kept as the scalar was written.
struct Timestamp {
    std::string text;
    bool operator==(const Timestamp&) const = default;
};

// Decoded !!binary content.
struct Binary {
    std::string bytes;
    bool operator==(const Binary&) const = default;
};

struct Sequence {
    std::vector<ManifestValue> items;
    bool operator==(const Sequence&) const = default;
};

// Entries in document order.
struct Mapping {
    std::vector<ManifestEntry> entries;
    bool operator==(const Mapping&) const = default;
};

struct Set {
    std::vector<ManifestValue> items;
    bool operator==(const Set&) const = default;
};

// !!omap (ordered_map) and !!pairs: a list of key/value pairs.
struct Pairs {
    std::vector<ManifestEntry> entries;
    bool ordered_map = false;
    bool operator==(const Pairs&) const = default;
};

struct ManifestValue {
    // Text is UTF-8.
    std::variant<Null, bool, Integer, double, std::string, Sequence, Mapping, Timestamp, Binary,
                 Set, Pairs>
        value;
    bool operator==(const ManifestValue&) const = default;
};

struct ManifestEntry {
    ManifestValue key;
    ManifestValue value;
    bool operator==(const ManifestEntry&) const = default;
};

// The value under the text key `key` when `node` is a mapping that has it, else nullptr.
const ManifestValue* find_key(const ManifestValue& node, std::string_view key);

}  // namespace kpa::manifest
