#include "bundle/yaml_scalar.h"

#include <QByteArray>
#include <QRegularExpression>
#include <QString>
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "bundle/error.h"

namespace kpa::bundle {
namespace {

// The implicit resolvers of the YAML 1.1 type repository, in the form the common loaders use.
const QRegularExpression& integer_pattern() {
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[-+]?0b[0-1_]+"
                                                           "|[-+]?0[0-7_]+"
                                                           "|[-+]?(?:0|[1-9][0-9_]*)"
                                                           "|[-+]?0x[0-9a-fA-F_]+"
                                                           "|[-+]?[1-9][0-9_]*(?::[0-5]?[0-9])+")));
    return pattern;
}

const QRegularExpression& float_pattern() {
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(
        QStringLiteral("[-+]?(?:[0-9][0-9_]*)\\.[0-9_]*(?:[eE][-+][0-9]+)?"
                       "|\\.[0-9][0-9_]*(?:[eE][-+][0-9]+)?"
                       "|[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+\\.[0-9_]*"
                       "|[-+]?\\.(?:inf|Inf|INF)"
                       "|\\.(?:nan|NaN|NAN)")));
    return pattern;
}

// The implicit form: a date alone needs two-digit month and day.
const QRegularExpression& timestamp_pattern() {
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(
        QStringLiteral("[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]"
                       "|[0-9][0-9][0-9][0-9]-[0-9][0-9]?-[0-9][0-9]?"
                       "(?:[Tt]|[ \\t]+)[0-9][0-9]?:[0-9][0-9]:[0-9][0-9](?:\\.[0-9]*)?"
                       "(?:[ \\t]*(?:Z|[-+][0-9][0-9]?(?::[0-9][0-9])?))?")));
    return pattern;
}

// The explicit form, with the parts a timestamp is checked by.
const QRegularExpression& timestamp_parts_pattern() {
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral(
        "(?<year>[0-9][0-9][0-9][0-9])-(?<month>[0-9][0-9]?)-(?<day>[0-9][0-9]?)"
        "(?:(?:[Tt]|[ \\t]+)(?<hour>[0-9][0-9]?):(?<minute>[0-9][0-9]):(?<second>[0-9][0-9])"
        "(?:\\.[0-9]*)?"
        "(?:[ \\t]*(?:Z|[-+](?<tz_hour>[0-9][0-9]?)(?::(?<tz_minute>[0-9][0-9]))?))?)?")));
    return pattern;
}

QString to_qstring(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

bool matches(const QRegularExpression& pattern, std::string_view text) {
    return pattern.match(to_qstring(text)).hasMatch();
}

std::string ascii_lower(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return lower;
}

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

std::optional<bool> boolean_word(std::string_view lower) {
    if (lower == "yes" || lower == "true" || lower == "on") {
        return true;
    }
    if (lower == "no" || lower == "false" || lower == "off") {
        return false;
    }
    return std::nullopt;
}

// --- Integers of any size, as decimal text ---

using Limbs = std::vector<std::uint32_t>;  // base 10^9, least significant first; empty is zero
constexpr std::uint32_t limb_base = 1'000'000'000;

void multiply_add(Limbs& number, std::uint32_t factor, std::uint32_t addend) {
    std::uint64_t carry = addend;
    for (std::uint32_t& limb : number) {
        const std::uint64_t value = std::uint64_t{limb} * factor + carry;
        limb = static_cast<std::uint32_t>(value % limb_base);
        carry = value / limb_base;
    }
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
        text.append(9 - part.size(), '0');
        text += part;
    }
    return text;
}

Error integer_too_long() {
    return Error("integer has more than " + std::to_string(max_integer_digits) + " digits");
}

std::uint32_t digit_value(char c) {
    if (c >= '0' && c <= '9') {
        return static_cast<std::uint32_t>(c - '0');
    }
    return static_cast<std::uint32_t>(c >= 'a' ? c - 'a' + 10 : c - 'A' + 10);
}

// `digits` are valid in `base`.
Limbs number_from_digits(std::string_view digits, unsigned base) {
    digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size()));
    if (static_cast<double>(digits.size()) * std::log10(base) > max_integer_digits + 1) {
        throw integer_too_long();
    }
    Limbs number;
    for (const char c : digits) {
        multiply_add(number, base, digit_value(c));
    }
    return number;
}

// The integer a scalar of the integer form writes, or nullopt when it holds no digit ("0x_").
std::optional<Integer> to_integer(std::string_view written) {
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
            if (number.size() * 9 > max_integer_digits) {
                throw integer_too_long();
            }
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
    if (negative && decimal != "0") {
        decimal.insert(0, 1, '-');
    }
    return Integer{decimal};
}

// --- Floats ---

// What a decimal number beyond the double's range rounds to: infinity when it is large, zero
// when it is tiny, as the common loaders give them.
double out_of_range_value(std::string_view text) {
    const std::size_t e = text.find_first_of("eE");
    const std::string_view mantissa = text.substr(0, e);
    long long exponent = 0;
    if (e != std::string_view::npos) {
        std::string_view written = text.substr(e + 1);
        const bool negative = written.starts_with('-');
        if (negative || written.starts_with('+')) {
            written.remove_prefix(1);
        }
        if (std::from_chars(written.data(), written.data() + written.size(), exponent).ec ==
            std::errc::result_out_of_range) {
            exponent = std::numeric_limits<long long>::max() / 2;
        }
        exponent = negative ? -exponent : exponent;
    }
    // The decimal exponent of the leading digit.
    const std::string_view integer_part = mantissa.substr(0, mantissa.find('.'));
    const std::size_t first = integer_part.find_first_not_of('0');
    long long magnitude = 0;
    if (first != std::string_view::npos) {
        magnitude = static_cast<long long>(integer_part.size() - first) - 1;
    } else {
        const std::string_view fraction =
            mantissa.substr(std::min(integer_part.size() + 1, mantissa.size()));
        const std::size_t leading_zeros = fraction.find_first_not_of('0');
        if (leading_zeros == std::string_view::npos) {
            return 0.0;
        }
        magnitude = -static_cast<long long>(leading_zeros) - 1;
    }
    return magnitude + exponent >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
}

// The decimal number `text` (digits, an optional point and exponent, no sign), or nullopt.
std::optional<double> parse_decimal(std::string_view text) {
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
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

// A scalar of the float form, or of what an explicit !!float also takes ("1", "1e5"), or nullopt.
std::optional<double> to_float(std::string_view written) {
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
        total += *part * base;
        base *= 60;
    }
    return sign * total;
}

// --- Timestamps ---

bool is_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// A timestamp that names a real moment: the pattern alone lets "2001-02-30" and "25:00:00" in.
bool is_valid_timestamp(std::string_view text) {
    const QRegularExpressionMatch match = timestamp_parts_pattern().match(to_qstring(text));
    if (!match.hasMatch()) {
        return false;
    }
    const auto part = [&match](const char* name) {
        const QString captured = match.captured(QString::fromLatin1(name));
        return captured.isEmpty() ? 0 : captured.toInt();
    };
    constexpr std::array<int, 12> month_days = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const int year = part("year");
    const int month = part("month");
    if (year < 1 || month < 1 || month > 12) {
        return false;
    }
    const int days = month_days[static_cast<std::size_t>(month - 1)] +
                     (month == 2 && is_leap_year(year) ? 1 : 0);
    const int day = part("day");
    return day >= 1 && day <= days && part("hour") <= 23 && part("minute") <= 59 &&
           part("second") <= 59 && part("tz_hour") * 60 + part("tz_minute") < 24 * 60;
}

// --- Binary ---

std::optional<std::string> decode_base64(std::string_view text) {
    QByteArray compact;
    for (const char c : text) {
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
            compact.append(c);
        }
    }
    if (compact.size() % 4 != 0) {
        return std::nullopt;
    }
    const QByteArray::FromBase64Result decoded =
        QByteArray::fromBase64Encoding(compact, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) {
        return std::nullopt;
    }
    return decoded.decoded.toStdString();
}

bool is_null_word(std::string_view text) {
    return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

}  // namespace

ManifestValue resolve_plain_scalar(std::string_view text) {
    if (is_null_word(text)) {
        return {Null{}};
    }
    static constexpr std::array<std::string_view, 18> boolean_words = {
        "yes",   "Yes",   "YES",   "no", "No", "NO", "true", "True", "TRUE",
        "false", "False", "FALSE", "on", "On", "ON", "off",  "Off",  "OFF"};
    if (std::find(boolean_words.begin(), boolean_words.end(), text) != boolean_words.end()) {
        return {*boolean_word(ascii_lower(text))};
    }
    // Every number and timestamp starts with one of these; most text is spared the patterns.
    if (std::string_view("-+0123456789.").find(text[0]) == std::string_view::npos) {
        return {std::string(text)};
    }
    const QString written = to_qstring(text);
    if (integer_pattern().match(written).hasMatch()) {
        if (std::optional<Integer> integer = to_integer(text)) {
            return {std::move(*integer)};
        }
        return {std::string(text)};
    }
    if (float_pattern().match(written).hasMatch()) {
        return {*to_float(text)};
    }
    if (timestamp_pattern().match(written).hasMatch() && is_valid_timestamp(text)) {
        return {Timestamp{std::string(text)}};
    }
    return {std::string(text)};
}

bool is_scalar_tag(std::string_view tag) {
    if (!tag.starts_with(yaml_tag_prefix)) {
        return false;
    }
    const std::string_view name = tag.substr(yaml_tag_prefix.size());
    return name == "str" || name == "int" || name == "float" || name == "bool" || name == "null" ||
           name == "binary" || name == "timestamp" || name == "merge" || name == "value";
}

ManifestValue construct_tagged_scalar(std::string_view tag, std::string_view text) {
    const std::string_view name = tag.substr(yaml_tag_prefix.size());
    const auto invalid = [&](const std::string& kind) {
        return Error("invalid " + kind + " \"" + std::string(text) + "\" for the tag " +
                     display_tag(tag));
    };
    if (name == "int") {
        std::optional<Integer> integer;
        if (matches(integer_pattern(), text)) {
            integer = to_integer(text);
        }
        if (!integer) {
            throw invalid("integer");
        }
        return {std::move(*integer)};
    }
    if (name == "float") {
        const std::optional<double> number = to_float(text);
        if (!number) {
            throw invalid("float");
        }
        return {*number};
    }
    if (name == "bool") {
        const std::optional<bool> value = boolean_word(ascii_lower(text));
        if (!value) {
            throw invalid("boolean");
        }
        return {*value};
    }
    if (name == "null") {
        if (!is_null_word(text)) {
            throw invalid("null");
        }
        return {Null{}};
    }
    if (name == "binary") {
        std::optional<std::string> bytes = decode_base64(text);
        if (!bytes) {
            throw Error("the " + display_tag(tag) + " value is not valid base64");
        }
        return {Binary{std::move(*bytes)}};
    }
    if (name == "timestamp") {
        if (!is_valid_timestamp(text)) {
            throw invalid("timestamp");
        }
        return {Timestamp{std::string(text)}};
    }
    // str, and the merge and value keys' own tags, hold the text as it is.
    return {std::string(text)};
}

std::string display_tag(std::string_view tag) {
    if (tag.starts_with(yaml_tag_prefix)) {
        return "!!" + std::string(tag.substr(yaml_tag_prefix.size()));
    }
    return std::string(tag);
}

}  // namespace kpa::bundle
