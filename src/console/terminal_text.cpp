/*
 * Copies a string while escaping what could steer or reorder a terminal's display. terminal_text
 * walks the bytes once and tests for a two-byte C1 control, then a single control byte, then a
 * layout control decoded by layout_control_at; what matches none is copied unchanged.
 */
#include "console/terminal_text.h"

#include <cstdio>
#include <optional>

#include "manifest/utf8_text.h"

namespace kpa::console {

namespace {

// The parameter is unsigned because a negative char would widen to something like FFFFFFC2 and
// overrun the two digits.
std::string escaped(unsigned char byte) {
    char text[5];
    std::snprintf(text, sizeof text, "\\x%02X", byte);
    return text;
}

// The layout control whose UTF-8 form starts at `at`, with the form's length; none otherwise.
std::optional<std::pair<char32_t, std::size_t>> layout_control_at(std::string_view text,
                                                                  std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t length = lead >= 0xE0 && lead < 0xF0   ? 3
                               : lead >= 0xC0 && lead < 0xE0 ? 2
                                                             : 0;
    if (length == 0 || at + length > text.size() || !manifest::is_utf8(text.substr(at, length))) {
        return std::nullopt;
    }
    // For E2 80 AE the lead leaves 2, the next byte makes 0x80 and the last 0x202E.
    char32_t c = lead & (length == 3 ? 0x0F : 0x1F);
    for (std::size_t i = 1; i < length; ++i) {
        c = (c << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
    }
    if (!manifest::is_layout_control(c)) {
        return std::nullopt;
    }
    return std::pair{c, length};
}

}  // namespace

std::string terminal_text(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const bool c0 = (byte < 0x20 && byte != '\n' && byte != '\t') || byte == 0x7F;
        const bool c1 = byte == 0xC2 && i + 1 < text.size() &&
                        static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        if (c1) {
            // Consumes the second byte as well, or the loop would meet it again.
            result += escaped(byte) + escaped(static_cast<unsigned char>(text[++i]));
        } else if (c0) {
            result += escaped(byte);
        } else if (const auto control = layout_control_at(text, i)) {
            char shown[7];
            std::snprintf(shown, sizeof shown, "\\u%04X", static_cast<unsigned>(control->first));
            result += shown;
            // The loop adds the last step itself: a three-byte form moves on by 2 here.
            i += control->second - 1;
        } else {
            result += text[i];
        }
    }
    return result;
}

}  // namespace kpa::console
