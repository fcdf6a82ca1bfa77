#pragma once

#include <optional>
#include <string>
#include <string_view>

// Why the compiler the tool carries, an older MicroPython's, refuses a line that a newer one
// accepts, and what to write instead.
namespace kpa::bundle {

// The hint for line `line` (from 1) of `source`, or none when it uses no syntax the carried
// compiler lacks.
std::optional<std::string> carried_syntax_hint(std::string_view source, int line);

}  // namespace kpa::bundle
