#include "manifest/python_literal.h"

#include <QChar>
#include <QList>
#include <QString>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>

#include "manifest/utf8_text.h"

namespace kpa::manifest {
namespace {

void append_hex(std::string& out, std::uint32_t value, int digits) {
    static constexpr std::string_view hex_digits = "0123456789abcdef";
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
        out += hex_digits[(value >> shift) & 0xF];
    }
}

bool is_printable(char32_t code_point) {
    switch (QChar::category(code_point)) {
        case QChar::Other_Control:
        case QChar::Other_Format:
        case QChar::Other_Surrogate:
        case QChar::Other_PrivateUse:
        case QChar::Other_NotAssigned:
        case QChar::Separator_Line:
        case QChar::Separator_Paragraph:
            return false;
        case QChar::Separator_Space:
            return code_point == U' ';
        default:
            return true;
    }
}

// Nested literals follow MicroPython's own repr: double quotes spare the backslash when only
// single quotes occur. A top-level text always takes single quotes.
char choose_quote(std::string_view content, LiteralContext context) {
    const bool has_single = content.find('\'') != std::string_view::npos;
    const bool has_double = content.find('"') != std::string_view::npos;
    return context == LiteralContext::nested && has_single && !has_double ? '"' : '\'';
}

// The escapes shared by texts and bytes; false when `c` needs a numeric escape or none.
bool append_common_escape(std::string& out, char32_t c, char quote) {
    switch (c) {
        case U'\\':
            out += "\\\\";
            return true;
        case U'\t':
            out += "\\t";
            return true;
        case U'\n':
            out += "\\n";
            return true;
        case U'\r':
            out += "\\r";
            return true;
        default:
            if (c == static_cast<char32_t>(quote)) {
                out += '\\';
                out += quote;
                return true;
            }
            return false;
    }
}

std::string format_text(const std::string& text, LiteralContext context) {
    const char quote = choose_quote(text, context);
    std::string out(1, quote);
    for (const char32_t c : decode_utf8(text).toUcs4()) {
        if (append_common_escape(out, c, quote)) {
            continue;
        }
        if (is_printable(c)) {
            char32_t single[] = {c};
            out += QString::fromUcs4(single, 1).toStdString();
        } else if (c <= 0xFF) {
            out += "\\x";
            append_hex(out, c, 2);
        } else if (c <= 0xFFFF) {
            out += "\\u";
            append_hex(out, c, 4);
        } else {
            out += "\\U";
            append_hex(out, c, 8);
        }
    }
    out += quote;
    return out;
}

std::string format_bytes(const std::string& bytes, LiteralContext context) {
    const char quote = choose_quote(bytes, context);
    std::string out = "b";
    out += quote;
    for (const char byte : bytes) {
        const auto c = static_cast<unsigned char>(byte);
        if (append_common_escape(out, c, quote)) {
            continue;
        }
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            append_hex(out, c, 2);
        }
    }
    out += quote;
    return out;
}

}  // namespace

std::string float_digits(double value) {
    // Shortest round-trip digits, read off the scientific form "d[.ddd]e[+-]XX".
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value),
                                      std::chars_format::scientific);
    const std::string_view scientific(buffer, static_cast<std::size_t>(result.ptr - buffer));
    const std::size_t e = scientific.find('e');
    std::string digits(1, scientific[0]);
    if (e > 1) {
        digits += scientific.substr(2, e - 2);
    }
    int exponent = 0;
    const std::string_view exponent_digits = scientific.substr(e + 2);
    std::from_chars(exponent_digits.data(), exponent_digits.data() + exponent_digits.size(),
                    exponent);
    if (scientific[e + 1] == '-') {
        exponent = -exponent;
    }

    std::string out = std::signbit(value) ? "-" : "";
    const auto digit_count = static_cast<int>(digits.size());
    if (exponent >= -4 && exponent <= 15) {
        if (exponent < 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out += digits;
        } else if (digit_count <= exponent + 1) {
            out += digits;
            out.append(static_cast<std::size_t>(exponent + 1 - digit_count), '0');
            out += ".0";
        } else {
            out += digits.substr(0, static_cast<std::size_t>(exponent + 1));
            out += '.';
            out += digits.substr(static_cast<std::size_t>(exponent + 1));
        }
    } else {
        out += digits[0];
        if (digit_count > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += exponent < 0 ? "e-" : "e+";
        const std::string magnitude = std::to_string(std::abs(exponent));
        if (magnitude.size() < 2) {
            out += '0';
        }
        out += magnitude;
    }
    return out;
}

namespace {

// A float literal is not kept by every compiler: mpy-cross of MicroPython 1.19 stores it as text
// it rounds on the way (928.0 becomes 927.9999999999999). The text of a call is stored as
// written, and the device's own parser turns it into the nearest value it can hold.
std::string format_float(double value) {
    if (std::isnan(value)) {
        return "float('nan')";
    }
    if (std::isinf(value)) {
        return value > 0 ? "float('inf')" : "float('-inf')";
    }
    return "float('" + float_digits(value) + "')";
}

template <typename Items, typename Format>
std::string join(const Items& items, Format format) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) {
            out += ", ";
        }
        out += format(item);
    }
    return out;
}

std::string format_nested(const ManifestValue& value) {
    return format_manifest_value(value, LiteralContext::nested);
}

std::string format_entry(const ManifestEntry& entry) {
    return format_nested(entry.key) + ": " + format_nested(entry.value);
}

std::string format_pair(const ManifestEntry& entry) {
    return "(" + format_nested(entry.key) + ", " + format_nested(entry.value) + ")";
}

}  // namespace

std::string format_manifest_value(const ManifestValue& value, LiteralContext context) {
    struct Visitor {
        LiteralContext context;
        std::string operator()(const Null&) const { return "None"; }
        std::string operator()(bool flag) const { return flag ? "True" : "False"; }
        std::string operator()(const Integer& integer) const { return integer.decimal; }
        std::string operator()(double number) const { return format_float(number); }
        std::string operator()(const std::string& text) const { return format_text(text, context); }
        std::string operator()(const Sequence& sequence) const {
            return "[" + join(sequence.items, format_nested) + "]";
        }
        std::string operator()(const Mapping& mapping) const {
            return "{" + join(mapping.entries, format_entry) + "}";
        }
        std::string operator()(const Timestamp& timestamp) const {
            return format_text(timestamp.text, context);
        }
        std::string operator()(const Binary& binary) const {
            return format_bytes(binary.bytes, context);
        }
        // `{}` would be an empty dict.
        std::string operator()(const Set& set) const {
            return set.items.empty() ? "set()" : "{" + join(set.items, format_nested) + "}";
        }
        std::string operator()(const Pairs& pairs) const {
            return "[" + join(pairs.entries, format_pair) + "]";
        }
    };
    return std::visit(Visitor{context}, value.value);
}

}  // namespace kpa::manifest
