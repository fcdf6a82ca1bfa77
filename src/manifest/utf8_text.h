#pragma once

#include <QString>
#include <string>
#include <string_view>

namespace kpa::manifest {

// Decodes UTF-8 keeping a leading U+FEFF, which QString::fromUtf8 would drop as a byte order mark.
QString decode_utf8(std::string_view utf8);

// Whether `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
bool is_utf8(std::string_view bytes);

// `bytes` with every byte that is not part of a well-formed UTF-8 sequence shown as \xNN, so that
// a name that is not UTF-8 can be named in a message.
std::string readable_bytes(std::string_view bytes);

// A name or text as a message shows it: bytes that are not UTF-8 as \xNN, and the C0 and C1
// control characters and DEL as \x1B or \u0085, so that it cannot drive the terminal that prints
// it; the JSON of a message stays valid.
std::string shown_text(std::string_view bytes);

// Whether `c` changes how the text around it is laid out (a bidirectional control, or a line or
// paragraph separator), which a name printed in a message must not do.
bool is_layout_control(char32_t c);

// Lower-casing of the ASCII letters only; every other byte stays.
std::string ascii_lower(std::string_view text);

// Full Unicode upper-casing (straße -> STRASSE), UTF-8 in and out.
std::string upper_case(std::string_view utf8);

}  // namespace kpa::manifest
