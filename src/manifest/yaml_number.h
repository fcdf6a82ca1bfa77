#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "manifest/manifest_value.h"

// The numbers YAML 1.1 scalars write, converted as the common YAML 1.1 loaders convert them.
namespace kpa::manifest {

// Integers longer than this are refused: converting between bases is quadratic, and the common
// loaders' own integers stop there too.
inline constexpr std::size_t max_integer_digits = 4300;

// The integer a text of the YAML 1.1 integer form writes ("0x1F", "-017", "1_000", "1:30"), or
// nullopt when it holds no digit ("0x_"). Throws Error when it has more than max_integer_digits.
std::optional<Integer> yaml_integer(std::string_view written);

// The float a text of the YAML 1.1 float form writes ("1.5e+3", ".inf", "190:20:30.15"), or of
// the plain decimal forms an explicit float tag also takes ("1", "1e5"), or nullopt.
std::optional<double> yaml_float(std::string_view written);

}  // namespace kpa::manifest
