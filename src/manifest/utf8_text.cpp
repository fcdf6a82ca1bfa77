#include "manifest/utf8_text.h"

#include <QByteArrayView>
#include <QStringDecoder>
#include <algorithm>

namespace kpa::manifest {

QString decode_utf8(std::string_view utf8) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    return decoder.decode(QByteArrayView(utf8.data(), static_cast<qsizetype>(utf8.size())));
}

bool is_utf8(std::string_view bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString decoded =
        decoder.decode(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
    return !decoder.hasError();
}

std::string readable_bytes(std::string_view bytes) {
    std::string text;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        if (i + length <= bytes.size() && is_utf8(bytes.substr(i, length))) {
            text += bytes.substr(i, length);
            i += length;
            continue;
        }
        static constexpr char digits[] = "0123456789ABCDEF";
        text += "\\x";
        text += digits[lead >> 4];
        text += digits[lead & 0xF];
        ++i;
    }
    return text;
}

std::string shown_text(std::string_view bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    const std::string readable = readable_bytes(bytes);
    std::string text;
    for (std::size_t i = 0; i < readable.size(); ++i) {
        const auto byte = static_cast<unsigned char>(readable[i]);
        const auto next = i + 1 < readable.size() ? static_cast<unsigned char>(readable[i + 1]) : 0;
        if (byte < 0x20 || byte == 0x7F) {
            text += std::string("\\x") + digits[byte >> 4] + digits[byte & 0xF];
        } else if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) {
            text += std::string("\\u00") + digits[next >> 4] + digits[next & 0xF];
            ++i;
        } else {
            text += readable[i];
        }
    }
    return text;
}

bool is_layout_control(char32_t c) {
    return c == 0x061C || c == 0x200E || c == 0x200F || c == 0x2028 || c == 0x2029 ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

std::string ascii_lower(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return lower;
}

std::string upper_case(std::string_view utf8) { return decode_utf8(utf8).toUpper().toStdString(); }

}  // namespace kpa::manifest
