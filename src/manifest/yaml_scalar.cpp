/*
 * Decides which value a YAML 1.1 scalar stands for. resolve_plain_scalar tries the fixed words,
 * then the patterns, and keeps text that fits none of them as a string; construct_tagged_scalar
 * takes the kind from the tag and throws when the text does not fit it. Both use the same integer
 * and float patterns and leave the arithmetic to yaml_integer and yaml_float, which rely on a
 * pattern having accepted the text. Timestamps are checked as dates but kept as written. Each
 * pattern is built on first use and shared by later calls.
 */
#include "manifest/yaml_scalar.h"

#include <QByteArray>
#include <QRegularExpression>
#include <QString>
#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "host/error.h"
#include "manifest/utf8_text.h"
#include "manifest/yaml_number.h"

namespace kpa::manifest {
namespace {

// The implicit resolvers of the YAML 1.1 type repository, in the form the common loaders use.
const QRegularExpression& integer_pattern() {
    // Anchored, so the whole text has to fit. "08" fits no branch, since a leading zero means
    // octal, and "1:60" fails because parts after the first stop at 59; both end up as text.
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[-+]?0b[0-1_]+"
                                                           "|[-+]?0[0-7_]+"
                                                           "|[-+]?(?:0|[1-9][0-9_]*)"
                                                           "|[-+]?0x[0-9a-fA-F_]+"
                                                           "|[-+]?[1-9][0-9_]*(?::[0-5]?[0-9])+")));
    return pattern;
}

const QRegularExpression& float_pattern() {
    // Every branch needs a point, and an exponent needs its sign, so "1e5" and "1.5e5" are not
    // floats here. The branch that starts with the point takes no sign, which leaves "-.5" as
    // text.
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(
        QStringLiteral("[-+]?(?:[0-9][0-9_]*)\\.[0-9_]*(?:[eE][-+][0-9]+)?"
                       "|\\.[0-9][0-9_]*(?:[eE][-+][0-9]+)?"
                       "|[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+\\.[0-9_]*"
                       "|[-+]?\\.(?:inf|Inf|INF)"
                       "|\\.(?:nan|NaN|NAN)")));
    return pattern;
}

// What an explicit !!float takes besides the implicit form: a whole number, and an exponent
// without a point, as the common loaders read them. Nothing else: "nan(1)" is no YAML float.
const QRegularExpression& tagged_float_pattern() {
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(
        QStringLiteral("[-+]?[0-9][0-9_]*(?:\\.[0-9_]*)?(?:[eE][-+]?[0-9]+)?")));
    return pattern;
}

// The implicit form: a date alone needs two-digit month and day.
const QRegularExpression& timestamp_pattern() {
    // One-digit months and days are accepted only when a time follows: "2001-1-1" does not match,
    // "2001-1-1 10:00:00" does.
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(
        QStringLiteral("[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]"
                       "|[0-9][0-9][0-9][0-9]-[0-9][0-9]?-[0-9][0-9]?"
                       "(?:[Tt]|[ \\t]+)[0-9][0-9]?:[0-9][0-9]:[0-9][0-9](?:\\.[0-9]*)?"
                       "(?:[ \\t]*(?:Z|[-+][0-9][0-9]?(?::[0-9][0-9])?))?")));
    return pattern;
}

// The explicit form, with the parts a timestamp is checked by.
const QRegularExpression& timestamp_parts_pattern() {
    // Time and offset are optional as a whole, so their named groups can be absent from a match.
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

// Expects lower-case text. It accepts any mix of cases once the caller has lowered it, so a caller
// that wants fixed spellings has to check them first.
std::optional<bool> boolean_word(std::string_view lower) {
    if (lower == "yes" || lower == "true" || lower == "on") {
        return true;
    }
    if (lower == "no" || lower == "false" || lower == "off") {
        return false;
    }
    return std::nullopt;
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
        // An absent group reads as 0, which passes the range checks below, so a date alone needs
        // no separate path.
        return captured.isEmpty() ? 0 : captured.toInt();
    };
    constexpr std::array<int, 12> month_days = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const int year = part("year");
    const int month = part("month");
    // Has to come before the table lookup, which uses month - 1 as its index. Year 0000 is refused
    // as well.
    if (year < 1 || month < 1 || month > 12) {
        return false;
    }
    const int days = month_days[static_cast<std::size_t>(month - 1)] +
                     (month == 2 && is_leap_year(year) ? 1 : 0);
    const int day = part("day");
    // The offset has to stay below a full day: "+23:59" is 1439 minutes and passes, "+24:00" is
    // 1440 and does not.
    return day >= 1 && day <= days && part("hour") <= 23 && part("minute") <= 59 &&
           part("second") <= 59 && part("tz_hour") * 60 + part("tz_minute") < 24 * 60;
}

// --- Binary ---

std::optional<std::string> decode_base64(std::string_view text) {
    QByteArray compact;
    for (const char c : text) {
        // Line breaks and blanks go first, so a value spread over the lines of a block scalar
        // decodes like one written in a single line.
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
            compact.append(c);
        }
    }
    // Catches missing padding: "aGVsbG8=" has eight characters, without the '=' only seven. Empty
    // text passes and decodes to no bytes.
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
    // Has to come first: empty text is null, and the look at text[0] further down needs at least
    // one character.
    if (is_null_word(text)) {
        return {Null{}};
    }
    static constexpr std::array<std::string_view, 18> boolean_words = {
        "yes",   "Yes",   "YES",   "no", "No", "NO", "true", "True", "TRUE",
        "false", "False", "FALSE", "on", "On", "ON", "off",  "Off",  "OFF"};
    // The list admits three spellings of each word, so "yES" stays text although boolean_word
    // would take it lowered. Each listed word lowers to one that boolean_word knows, so the
    // dereference always has a value.
    if (std::find(boolean_words.begin(), boolean_words.end(), text) != boolean_words.end()) {
        return {*boolean_word(ascii_lower(text))};
    }
    // Every number and timestamp starts with one of these; most text is spared the patterns.
    if (std::string_view("-+0123456789.").find(text[0]) == std::string_view::npos) {
        return {std::string(text)};
    }
    const QString written = to_qstring(text);
    if (integer_pattern().match(written).hasMatch()) {
        // "0x_" fits the pattern but holds no digit, so it stays text. An integer over the digit
        // limit is no such case: yaml_integer throws and the error goes to the caller.
        if (std::optional<Integer> integer = yaml_integer(text)) {
            return {std::move(*integer)};
        }
        return {std::string(text)};
    }
    if (float_pattern().match(written).hasMatch()) {
        // Text that fits float_pattern has a digit in each part or is one of the .inf and .nan
        // words, so yaml_float always returns a value here.
        return {*yaml_float(text)};
    }
    // The pattern settles the form and the check settles the date: "2001-02-29" has the form but
    // falls through to text.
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
    // A name added here also needs a branch in construct_tagged_scalar, which otherwise returns
    // the text as a string.
    return name == "str" || name == "int" || name == "float" || name == "bool" || name == "null" ||
           name == "binary" || name == "timestamp" || name == "merge" || name == "value";
}

ManifestValue construct_tagged_scalar(std::string_view tag, std::string_view text) {
    // Needs a tag that starts with the prefix: substr throws std::out_of_range on a shorter one,
    // and another tag would be cut at the wrong place.
    const std::string_view name = tag.substr(yaml_tag_prefix.size());
    const auto invalid = [&](const std::string& kind) {
        return host::Error("invalid " + kind + " \"" + std::string(text) + "\" for the tag " +
                           display_tag(tag));
    };
    if (name == "int") {
        std::optional<Integer> integer;
        // Same pattern as for untagged text, but a misfit is an error: "0x_" throws here where a
        // plain "0x_" is a string.
        if (matches(integer_pattern(), text)) {
            integer = yaml_integer(text);
        }
        if (!integer) {
            throw invalid("integer");
        }
        return {std::move(*integer)};
    }
    if (name == "float") {
        std::optional<double> number;
        // std::from_chars also reads words such as "inf" and "nan(1)", so the patterns have to
        // keep those away from yaml_float.
        if (matches(float_pattern(), text) || matches(tagged_float_pattern(), text)) {
            number = yaml_float(text);
        }
        if (!number) {
            throw invalid("float");
        }
        return {*number};
    }
    if (name == "bool") {
        // Any mix of cases counts under the tag, so "yEs" is true here though it is text without
        // the tag.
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
            throw host::Error("the " + display_tag(tag) + " value is not valid base64");
        }
        return {Binary{std::move(*bytes)}};
    }
    if (name == "timestamp") {
        // Only the explicit form is asked for, so "2001-1-1" is a timestamp under the tag.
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

}  // namespace kpa::manifest
