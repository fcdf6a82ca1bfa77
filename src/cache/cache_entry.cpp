/*
 * Packs compiled bytes into a cache entry, a SHA-256 digest followed by the bytes, and gives them
 * back only if they still match it.
 */
#include <QCryptographicHash>

#include "cache/cache_store.h"

namespace kpa::cache {

namespace {

constexpr std::size_t digest_size = 32;

// A bytecode file as the carried compiler writes it: "M", version 6.
bool looks_compiled(std::string_view bytes) {
    return bytes.size() >= 4 && bytes[0] == 'M' && bytes[1] == 6;
}

}  // namespace

Digest sha256(std::string_view bytes) {
    const QByteArray digest =
        QCryptographicHash::hash(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())),
                                 QCryptographicHash::Sha256);
    return digest.toStdString();
}

std::string entry_bytes(const Digest& key, std::string_view compiled) {
    // The key is hashed but not stored, so an entry kept for another key fails the check in
    // compiled_bytes.
    std::string bytes = sha256(key + std::string(compiled));
    bytes += compiled;
    return bytes;
}

std::optional<std::string> compiled_bytes(const Digest& key, std::string_view entry) {
    // substr would throw on fewer than 32 bytes; exactly 32 leave an empty rest, which
    // looks_compiled refuses.
    if (entry.size() < digest_size) {
        return std::nullopt;
    }
    const std::string_view compiled = entry.substr(digest_size);
    if (!looks_compiled(compiled) ||
        sha256(key + std::string(compiled)) != entry.substr(0, digest_size)) {
        return std::nullopt;
    }
    return std::string(compiled);
}

}  // namespace kpa::cache
