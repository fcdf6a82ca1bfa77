/*
 * Converts the text of YAML 1.1 numbers and expects the caller to have matched its form already,
 * as integer digits are not checked here. Both entry points drop underscores and take the sign off
 * first. An integer is built digit by digit in base 10^9 limbs, whatever base it was written in,
 * and printed as decimal text, so the digit limit bounds it and not a machine type. A float goes
 * through std::from_chars, whole or one base 60 part at a time, and gets its sign back last.
 */
#include "manifest/yaml_number.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "host/error.h"
#include "manifest/utf8_text.h"

namespace kpa::manifest {
namespace {

std::string without_underscores(std::string_view text) {
    std::string result;
    std::copy_if(text.begin(), text.end(), std::back_inserter(result),
                 [](char c) { return c != '_'; });
    return result;
}

// Takes a leading sign off `value`; true when it was '-'.
bool take_sign(std::string& value) {
    if (value.empty() || (value[0] != '-' && value[0] != '+')) {
        return false;
    }
    const bool negative = value[0] == '-';
    value.erase(0, 1);
    return negative;
}

using Limbs = std::vector<std::uint32_t>;  // base 10^9, least significant first; empty is zero
constexpr std::uint32_t limb_base = 1'000'000'000;

// Sets `number` to number * factor + addend in place, carrying from the least significant limb up.
// The factor must not be zero: that keeps the top limb nonzero and zero an empty list, which
// decimal_text relies on.
void multiply_add(Limbs& number, std::uint32_t factor, std::uint32_t addend) {
    std::uint64_t carry = addend;
    for (std::uint32_t& limb : number) {
        // The product needs 64 bits: 999,999,999 * 16 is already 15,999,999,984.
        const std::uint64_t value = std::uint64_t{limb} * factor + carry;
        limb = static_cast<std::uint32_t>(value % limb_base);
        carry = value / limb_base;
    }
    // For an empty number the addend itself becomes the first limb, and an addend of 0 adds none.
    while (carry != 0) {
        number.push_back(static_cast<std::uint32_t>(carry % limb_base));
        carry /= limb_base;
    }
}

std::string decimal_text(const Limbs& number) {
    if (number.empty()) {
        return "0";
    }
    std::string text = std::to_string(number.back());
    for (auto limb = number.rbegin() + 1; limb != number.rend(); ++limb) {
        const std::string part = std::to_string(*limb);
        // A limb below the top one stands for exactly nine digits, so its leading zeros are
        // written out: limbs {5, 1} give "1" and then "000000005".
        text.append(9 - part.size(), '0');
        text += part;
    }
    return text;
}

host::Error integer_too_long() {
    return host::Error("integer has more than " + std::to_string(max_integer_digits) + " digits");
}

std::uint32_t digit_value(char c) {
    if (c >= '0' && c <= '9') {
        return static_cast<std::uint32_t>(c - '0');
    }
    return static_cast<std::uint32_t>(c >= 'a' ? c - 'a' + 10 : c - 'A' + 10);
}

// `digits` are valid in `base`.
Limbs number_from_digits(std::string_view digits, unsigned base) {
    // For "000" the search gives npos, which min turns into the full length: no digits are left
    // and the number stays empty, that is zero.
    digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size()));
    // An estimate made before the quadratic work, so huge input is refused early. It has a margin
    // of one: 4301 decimal digits pass here and are refused by the count in yaml_integer.
    if (static_cast<double>(digits.size()) * std::log10(base) > max_integer_digits + 1) {
        throw integer_too_long();
    }
    Limbs number;
    for (const char c : digits) {
        multiply_add(number, base, digit_value(c));
    }
    return number;
}

// What a decimal number beyond the double's range rounds to: infinity when it is large, zero
// when it is tiny, as the common loaders give them.
double out_of_range_value(std::string_view text) {
    const std::size_t e = text.find_first_of("eE");
    const std::string_view mantissa = text.substr(0, e);
    long long exponent = 0;
    if (e != std::string_view::npos) {
        std::string_view written = text.substr(e + 1);
        const bool negative = written.starts_with('-');
        // std::from_chars does not accept a '+', so the sign is read by hand.
        if (negative || written.starts_with('+')) {
            written.remove_prefix(1);
        }
        if (std::from_chars(written.data(), written.data() + written.size(), exponent).ec ==
            std::errc::result_out_of_range) {
            // std::from_chars leaves the exponent at 0 when it overflows. Half the maximum leaves
            // room to add the magnitude below without overflow.
            exponent = std::numeric_limits<long long>::max() / 2;
        }
        exponent = negative ? -exponent : exponent;
    }
    // The decimal exponent of the leading digit.
    const std::string_view integer_part = mantissa.substr(0, mantissa.find('.'));
    const std::size_t first = integer_part.find_first_not_of('0');
    long long magnitude = 0;
    if (first != std::string_view::npos) {
        // "123.4" has its leading digit at 10^2: three digits, minus one.
        magnitude = static_cast<long long>(integer_part.size() - first) - 1;
    } else {
        const std::string_view fraction =
            mantissa.substr(std::min(integer_part.size() + 1, mantissa.size()));
        const std::size_t leading_zeros = fraction.find_first_not_of('0');
        if (leading_zeros == std::string_view::npos) {
            return 0.0;
        }
        // "0.005" has two zeros after the point, so its leading digit is at 10^-3.
        magnitude = -static_cast<long long>(leading_zeros) - 1;
    }
    // The value is known to be outside the double's range, so the sign of the sum is enough:
    // "1.0e-400" gives -400 and so zero.
    return magnitude + exponent >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
}

// The decimal number `text` (digits, an optional point and exponent, no sign), or nullopt.
std::optional<double> parse_decimal(std::string_view text) {
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Checked before the range error, so that text with something left after the number is no
    // number even when it overflows.
    if (text.empty() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    if (error == std::errc::result_out_of_range) {
        return out_of_range_value(text);
    }
    if (error != std::errc()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::optional<Integer> yaml_integer(std::string_view written) {
    std::string value = without_underscores(written);
    const bool negative = take_sign(value);
    Limbs number;
    if (value.empty()) {
        return std::nullopt;
    } else if (value.starts_with("0b") || value.starts_with("0x")) {
        if (value.size() == 2) {
            return std::nullopt;
        }
        number = number_from_digits(std::string_view(value).substr(2), value[1] == 'b' ? 2 : 16);
    } else if (value[0] == '0') {
        // "0" and "0_" come here too and give zero. The prefixes have to be tested first, as they
        // also start with '0'.
        number = number_from_digits(value, 8);
    } else if (value.find(':') != std::string::npos) {
        // Base 60: the first part is unbounded, the others are 0..59.
        std::string_view rest = value;
        const std::size_t colon = rest.find(':');
        number = number_from_digits(rest.substr(0, colon), 10);
        rest.remove_prefix(colon + 1);
        while (true) {
            const std::size_t next = rest.find(':');
            std::uint32_t part = 0;
            std::from_chars(rest.data(), rest.data() + std::min(next, rest.size()), part);
            // Checked before each further part, so a long row of parts cannot grow the number
            // without bound.
            if (number.size() * 9 > max_integer_digits) {
                throw integer_too_long();
            }
            // "1:30:00" goes 1, then 1 * 60 + 30 = 90, then 90 * 60 + 0 = 5400.
            multiply_add(number, 60, part);
            if (next == std::string_view::npos) {
                break;
            }
            rest.remove_prefix(next + 1);
        }
    } else {
        number = number_from_digits(value, 10);
    }
    std::string decimal = decimal_text(number);
    if (decimal.size() > max_integer_digits) {
        throw integer_too_long();
    }
    // Zero takes no sign, so "-0" and "0" give the same text.
    if (negative && decimal != "0") {
        decimal.insert(0, 1, '-');
    }
    return Integer{decimal};
}

std::optional<double> yaml_float(std::string_view written) {
    std::string value = ascii_lower(without_underscores(written));
    const double sign = take_sign(value) ? -1.0 : 1.0;
    if (value == ".inf") {
        return sign * std::numeric_limits<double>::infinity();
    }
    if (value == ".nan") {
        return std::numeric_limits<double>::quiet_NaN();
    }
    if (value.find(':') == std::string::npos) {
        const std::optional<double> number = parse_decimal(value);
        return number ? std::optional<double>(sign * *number) : std::nullopt;
    }
    // Base 60, summed from the last part up as the common loaders do.
    std::vector<double> parts;
    std::string_view rest = value;
    while (true) {
        const std::size_t colon = rest.find(':');
        const std::optional<double> part = parse_decimal(rest.substr(0, colon));
        if (!part) {
            return std::nullopt;
        }
        parts.push_back(*part);
        if (colon == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(colon + 1);
    }
    double total = 0.0;
    double base = 1.0;
    for (auto part = parts.rbegin(); part != parts.rend(); ++part) {
        // "190:20:30.15" adds 30.15, then 20 * 60 = 1200, then 190 * 3600 = 684000, which makes
        // 685230.15.
        total += *part * base;
        base *= 60;
    }
    return sign * total;
}

}  // namespace kpa::manifest
