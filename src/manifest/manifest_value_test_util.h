#pragma once

#include <initializer_list>
#include <ostream>
#include <string>
#include <utility>

#include "manifest/manifest_value.h"

// Builders and a printer for ManifestValue in tests: expected trees read like the YAML they
// come from, and a failing comparison shows both trees.
namespace kpa::manifest {

namespace value_builders {

inline ManifestValue null() { return {Null{}}; }
inline ManifestValue boolean(bool value) { return {value}; }
inline ManifestValue integer(std::string decimal) { return {Integer{std::move(decimal)}}; }
inline ManifestValue real(double value) { return {value}; }
inline ManifestValue text(std::string value) { return {std::move(value)}; }
inline ManifestValue timestamp(std::string value) { return {Timestamp{std::move(value)}}; }
inline ManifestValue binary(std::string bytes) { return {Binary{std::move(bytes)}}; }

inline ManifestValue sequence(std::initializer_list<ManifestValue> items) {
    return {Sequence{items}};
}
inline ManifestValue set(std::initializer_list<ManifestValue> items) { return {Set{items}}; }
inline ManifestValue mapping(std::initializer_list<ManifestEntry> entries) {
    return {Mapping{entries}};
}
inline ManifestValue pairs(std::initializer_list<ManifestEntry> entries, bool ordered_map = false) {
    return {Pairs{entries, ordered_map}};
}

}  // namespace value_builders

inline void PrintTo(const ManifestValue& node, std::ostream* out);

inline void print_entries(const std::vector<ManifestEntry>& entries, std::ostream* out) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
        *out << (i == 0 ? "" : ", ");
        PrintTo(entries[i].key, out);
        *out << ": ";
        PrintTo(entries[i].value, out);
    }
}

inline void print_items(const std::vector<ManifestValue>& items, std::ostream* out) {
    for (std::size_t i = 0; i < items.size(); ++i) {
        *out << (i == 0 ? "" : ", ");
        PrintTo(items[i], out);
    }
}

inline void PrintTo(const ManifestValue& node, std::ostream* out) {
    const auto& value = node.value;
    if (std::holds_alternative<Null>(value)) {
        *out << "null";
    } else if (const auto* boolean = std::get_if<bool>(&value)) {
        *out << (*boolean ? "true" : "false");
    } else if (const auto* integer = std::get_if<Integer>(&value)) {
        *out << "int " << integer->decimal;
    } else if (const auto* number = std::get_if<double>(&value)) {
        *out << "float " << *number;
    } else if (const auto* text = std::get_if<std::string>(&value)) {
        *out << '"' << *text << '"';
    } else if (const auto* time = std::get_if<Timestamp>(&value)) {
        *out << "timestamp " << time->text;
    } else if (const auto* bytes = std::get_if<Binary>(&value)) {
        *out << "binary \"" << bytes->bytes << '"';
    } else if (const auto* sequence = std::get_if<Sequence>(&value)) {
        *out << '[';
        print_items(sequence->items, out);
        *out << ']';
    } else if (const auto* set = std::get_if<Set>(&value)) {
        *out << "set [";
        print_items(set->items, out);
        *out << ']';
    } else if (const auto* mapping = std::get_if<Mapping>(&value)) {
        *out << '{';
        print_entries(mapping->entries, out);
        *out << '}';
    } else if (const auto* list = std::get_if<Pairs>(&value)) {
        *out << (list->ordered_map ? "omap [" : "pairs [");
        print_entries(list->entries, out);
        *out << ']';
    }
}

}  // namespace kpa::manifest
