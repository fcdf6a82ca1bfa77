#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Float literals the compiler does not keep. MicroPython 1.19's mpy-cross stores each float
// constant of a module as text that it formats with too few exact digits (928.0 becomes
// 927.9999999999999, the largest double inf): these functions compare a source's literals with the
// constants of the .mpy compiled from it. Pure functions over bytes.
namespace kpa::bundle {

struct FloatLiteral {
    int line = 0;      // counted from 1
    std::string text;  // as written, underscores and all
};

// The float literals of a MicroPython source, in order; imaginary ones, those inside texts and
// f-strings, and those in comments are left out.
std::vector<FloatLiteral> float_literals(std::string_view source);

// The texts a compiled module (.mpy version 6) stores its float constants in, in its order,
// those inside constant tuples included; none when `mpy` is not such a file or is cut short.
std::optional<std::vector<std::string>> mpy_float_constants(std::string_view mpy);

// The value a float text stands for, as an exact parser reads it: 1e400 is inf, 1e-400 is 0.
// None for a text that is not a float.
std::optional<double> float_value(std::string_view text);

struct ChangedFloat {
    FloatLiteral literal;
    std::string stored;  // the text the compiled file holds instead
};

// The literals of `source` whose value the module compiled from it (`mpy`) holds as a value
// a few units in the last place away. A literal whose value is among the constants is kept; one
// with no constant near it (the compiler left it out) is not reported.
std::vector<ChangedFloat> changed_float_literals(std::string_view source, std::string_view mpy);

// What the user is told: what the compiled file holds, and how to keep the value exact.
std::string changed_float_note(const ChangedFloat& changed);

}  // namespace kpa::bundle
