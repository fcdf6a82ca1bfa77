#pragma once

#include <string>

#include "manifest/manifest_value.h"

namespace kpa::bundle {

// Where a literal stands: the right-hand side of a module line, or inside a list, dict, set or
// pair. Only the quoting of texts (and bytes) differs between the two.
enum class LiteralContext { top, nested };

// `value` written as MicroPython literal syntax that reads back as the same value on the device.
// Texts are UTF-8, as the manifest loader delivers them.
std::string format_manifest_value(const ManifestValue& value, LiteralContext context);

}  // namespace kpa::bundle
