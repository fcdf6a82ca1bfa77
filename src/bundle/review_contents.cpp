/*
 * Scans one shipping file piece by piece and enters the result in the shared ShippedBytes sets,
 * taking their lock only when there is something to record.
 */
#include <array>
#include <cstdio>
#include <mutex>
#include <string_view>

#include "bundle/review_checks.h"
#include "bundle/secrets.h"

namespace kpa::bundle::checks {

namespace {

constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";
constexpr std::size_t piece_size = 64 * 1024;

}  // namespace

void read_shipped_bytes(ShippedBytes& bytes, const PlanEntry& entry, std::size_t index,
                        std::FILE* file) {
    // The pieces go straight from the file into the buffer, without a copy in the stream's own.
    std::setvbuf(file, nullptr, _IONBF, 0);
    std::array<char, piece_size> buffer;
    PrivateKeyScan scan;
    bool bom = false;
    // Stopping at the first key loses no mark, which can only be in the first piece, judged by
    // then.
    for (bool first = true; !scan.found(); first = false) {
        const std::size_t read = std::fread(buffer.data(), 1, buffer.size(), file);
        if (read == 0) {
            break;
        }
        const std::string_view piece(buffer.data(), read);
        // A file of 65537 bytes comes as two pieces, 65536 and 1; only the first is tested for the
        // mark.
        bom = bom || (first && entry.action == EntryAction::compiled && !entry.through_link &&
                      piece.starts_with(byte_order_mark));
        scan.add(piece);
    }
    if (!scan.found() && !bom) {
        return;
    }
    const std::lock_guard lock(bytes.lock);
    if (scan.found()) {
        bytes.private_keys.insert(index);
    }
    if (bom) {
        bytes.byte_order_marks.insert(index);
    }
}

}  // namespace kpa::bundle::checks
