#pragma once

#include <string>

#include "manifest/manifest_value.h"

namespace kpa::manifest {

// Where a literal stands: the right-hand side of a module line, or inside a list, dict, set or
// pair. Only the quoting of texts (and bytes) differs between the two.
enum class LiteralContext { top, nested };

// `value` written as MicroPython that reads back as the same value on the device: literal syntax,
// but a float as a call such as float('928.0'), whose text no compiler rounds. Texts are UTF-8,
// as the manifest loader delivers them.
std::string format_manifest_value(const ManifestValue& value, LiteralContext context);

// The shortest digits that read back as the finite `value`, in the form of Python's repr: 2.0,
// 1e-05, 1.5e+16.
std::string float_digits(double value);

}  // namespace kpa::manifest
