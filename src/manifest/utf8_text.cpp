#include "manifest/utf8_text.h"

#include <QByteArrayView>
#include <QStringDecoder>
#include <algorithm>

namespace kpa::bundle {

QString decode_utf8(std::string_view utf8) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    return decoder.decode(QByteArrayView(utf8.data(), static_cast<qsizetype>(utf8.size())));
}

std::string ascii_lower(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return lower;
}

std::string upper_case(std::string_view utf8) { return decode_utf8(utf8).toUpper().toStdString(); }

}  // namespace kpa::bundle
