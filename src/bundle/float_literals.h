#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Float literals the compiler does not keep. MicroPython 1.19's mpy-cross stores each float
// constant of a module as text that it formats with too few exact digits (928.0 becomes
// 927.9999999999999, the largest double inf). What it makes of a literal depends on the literal's
// text alone, so each literal is judged by what the compiler makes of that text, and the module
// compiled from the source only says whether the literal reached it. Pure functions over bytes.
namespace kpa::bundle {

struct FloatLiteral {
    int line = 0;      // counted from 1
    std::string text;  // as written, underscores and all, with its j when imaginary
    bool imaginary = false;
};

// The float and imaginary literals of a MicroPython source, in order, those inside an f-string's
// replacement fields included; those inside texts and comments are left out.
std::vector<FloatLiteral> float_literals(std::string_view source);

// The texts a compiled module (.mpy version 6) stores its float and complex constants in, in its
// order, those inside constant tuples included (a complex one ends in j or is in parentheses);
// none when `mpy` is not such a file or is cut short.
std::optional<std::vector<std::string>> mpy_number_constants(std::string_view mpy);

// The value a float text stands for, as an exact parser reads it: 1e400 is inf, 1e-400 is 0.
// None for a text that is not a float.
std::optional<double> float_value(std::string_view text);

// A module that holds each of `texts` (literals as written) in one constant tuple, in order:
// compiled, its constants are what the compiler makes of each.
std::string literal_probe(const std::vector<std::string>& texts);

// What the compiler made of each of `texts`, read from the probe module compiled from
// literal_probe(texts); none when `probe_mpy` does not hold one constant for each.
std::optional<std::map<std::string, std::string>> probed_literals(
    const std::vector<std::string>& texts, std::string_view probe_mpy);

struct ChangedFloat {
    FloatLiteral literal;
    std::string stored;  // the text the compiled file holds instead
};

// The literals of `source` that the module compiled from it (`mpy`) holds as another value:
// `compiled` says what the compiler makes of each literal's text. A literal whose text the
// compiler keeps is left out, and so is one whose constant the module does not hold (code the
// compiler left out), or whose text `compiled` lacks.
std::vector<ChangedFloat> changed_float_literals(
    std::string_view source, std::string_view mpy,
    const std::map<std::string, std::string>& compiled);

// What the user is told: what the compiled file holds, and how to keep the value exact.
std::string changed_float_note(const ChangedFloat& changed);

}  // namespace kpa::bundle
