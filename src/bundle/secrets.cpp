#include "bundle/secrets.h"

#include <array>
#include <system_error>

#include "host/file_io.h"

namespace kpa::bundle {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view block_start = "-----BEGIN ";
constexpr std::string_view block_end = "PRIVATE KEY-----";

bool is_label_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' '; }

}  // namespace

std::optional<std::string> secret_by_name(std::string_view name) {
    if (name == ".env" || name.starts_with(".env.")) {
        return "an environment file";
    }
    if (name == "id_rsa" || name == "id_ecdsa" || name == "id_ed25519" || name == "id_dsa") {
        return "a private SSH key";
    }
    if (name == ".netrc") {
        return "a file of login credentials";
    }
    for (const std::string_view suffix : {".p12", ".pfx", ".key"}) {
        if (name.size() > suffix.size() && name.ends_with(suffix)) {
            return "a key file";
        }
    }
    return std::nullopt;
}

bool holds_private_key(std::string_view bytes) {
    for (std::size_t at = bytes.find(block_start); at != std::string_view::npos;
         at = bytes.find(block_start, at + 1)) {
        // The label between, "RSA ", "OPENSSH ", "ENCRYPTED ", on the one line.
        std::size_t end = at + block_start.size();
        while (end < bytes.size() && is_label_char(bytes[end]) &&
               !bytes.substr(end).starts_with(block_end)) {
            ++end;
        }
        if (bytes.substr(end).starts_with(block_end)) {
            return true;
        }
    }
    return false;
}

void PrivateKeyScan::add(std::string_view piece) {
    // Each piece is searched with the end of the one before, so that a block that straddles two
    // is found and a large file costs no more memory than a piece.
    constexpr std::size_t overlap = 96;
    if (found_) {
        return;
    }
    window_.append(piece);
    found_ = holds_private_key(window_);
    if (window_.size() > overlap) {
        window_.erase(0, window_.size() - overlap);
    }
}

bool stream_holds_private_key(std::FILE* file) {
    constexpr std::size_t piece = 64 * 1024;
    std::array<char, piece> buffer;
    PrivateKeyScan scan;
    while (!scan.found()) {
        const std::size_t read = std::fread(buffer.data(), 1, buffer.size(), file);
        if (read == 0) {
            break;
        }
        scan.add({buffer.data(), read});
    }
    return scan.found();
}

bool file_holds_private_key(const fs::path& path) {
    std::error_code error;
    // A FIFO or a device would keep the reader waiting, or never end.
    if (!fs::is_regular_file(fs::status(path, error))) {
        return false;
    }
    const host::FileHandle file = host::open_regular_file(path);
    return file && stream_holds_private_key(file.get());
}

}  // namespace kpa::bundle
