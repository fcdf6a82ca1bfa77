#include "console/terminal_text.h"

#include <cstdio>

namespace kpa::console {

namespace {

std::string escaped(unsigned char byte) {
    char text[5];
    std::snprintf(text, sizeof text, "\\x%02X", byte);
    return text;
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
            result += escaped(byte) + escaped(static_cast<unsigned char>(text[++i]));
        } else if (c0) {
            result += escaped(byte);
        } else {
            result += text[i];
        }
    }
    return result;
}

}  // namespace kpa::console
