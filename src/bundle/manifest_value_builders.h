/*
 * Wraps plain arguments in the matching ManifestValue alternative, so that nested calls spell out
 * a whole tree in one expression.
 */
#pragma once

#include <initializer_list>
#include <string>
#include <utility>

#include "bundle/manifest_value.h"

// Short spellings of manifest trees for tests, standing in for what the loader builds.
namespace kpa::bundle::builders {

inline ManifestValue null() { return {Null{}}; }
inline ManifestValue boolean(bool flag) { return {flag}; }
// Takes the digits as text, so a number too large for a built-in integer type can be given too.
inline ManifestValue integer(std::string decimal) { return {Integer{std::move(decimal)}}; }
inline ManifestValue real(double number) { return {number}; }
// A bare string is text; timestamp and binary wrap theirs in types of their own, so equal
// characters still give different kinds of value.
inline ManifestValue text(std::string utf8) { return {std::move(utf8)}; }
inline ManifestValue timestamp(std::string scalar) { return {Timestamp{std::move(scalar)}}; }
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

}  // namespace kpa::bundle::builders
