/*
 * Turns the record of a run into bytes and back, and estimates from it how many compiles the next
 * run needs. record_bytes() writes the sources and keys as length-prefixed parts and ends with a
 * digest of them; parse_record() reads the parts in the same order, then rebuilds the body from
 * the values it read to check that digest. Writer and reader therefore have to change together.
 * likely_misses() takes a parsed record and compares it with the package folder and the store.
 */
#include "cache/run_record.h"

#include <algorithm>
#include <charconv>
#include <system_error>

#include "host/confined_folder.h"
#include "host/error.h"
#include "host/host.h"
#include "host/paths.h"

namespace kpa::cache {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view record_magic = "kpa-bundler run record 1";
constexpr std::size_t digest_size = 32;

void add_part(std::string& text, std::string_view part) {
    text += std::to_string(part.size());
    text += ':';
    text += part;
}

void add_number(std::string& text, long long number) { add_part(text, std::to_string(number)); }

// Reads back what add_part wrote, one part at a time; any fault ends the reading for good.
class Parts {
public:
    explicit Parts(std::string_view text) : text_(text) {}

    // From "3:abc2:de" this finds the colon at 1, reads the size 3, returns "abc" and leaves
    // "2:de". A fault leaves the text where it was, so the next call meets the same fault. The
    // part is a view into the caller's bytes and lasts only as long as they do.
    std::optional<std::string_view> next() {
        const std::size_t colon = text_.find(':');
        std::size_t size = 0;
        // The digits must reach right up to the colon, so "3x:" is refused, and the size may not
        // exceed what follows the colon, which keeps the two cuts below within the text.
        if (colon == std::string_view::npos || colon == 0 ||
            std::from_chars(text_.data(), text_.data() + colon, size).ptr != text_.data() + colon ||
            size > text_.size() - colon - 1) {
            return std::nullopt;
        }
        const std::string_view part = text_.substr(colon + 1, size);
        text_.remove_prefix(colon + 1 + size);
        return part;
    }

    template <typename Number>
    std::optional<Number> number() {
        // The whole part must be the number: "12x" is refused. A minus sign is read for signed
        // types, which times before the clock's epoch need.
        const std::optional<std::string_view> part = next();
        Number value{};
        if (!part || part->empty() ||
            std::from_chars(part->data(), part->data() + part->size(), value).ptr !=
                part->data() + part->size()) {
            return std::nullopt;
        }
        return value;
    }

    bool done() const { return text_.empty(); }

private:
    std::string_view text_;
};

std::string record_body(const RunRecord& record) {
    std::string text;
    add_part(text, record_magic);
    add_number(text, static_cast<long long>(record.sources.size()));
    for (const RecordedSource& source : record.sources) {
        add_part(text, source.path);
        // Written directly, since add_number() takes a long long and the largest unsigned sizes
        // would come out negative.
        add_part(text, std::to_string(source.size));
        add_number(text, source.modified.time_since_epoch().count());
    }
    add_number(text, static_cast<long long>(record.keys.size()));
    for (const Digest& key : record.keys) {
        add_part(text, key);
    }
    return text;
}

}  // namespace

bool is_below_package(std::string_view path, bool windows) {
    // Windows also reads a backslash as a separator, and a colon as a drive or a stream.
    if (path.empty() || path.front() == '/' ||
        (windows && path.find_first_of("\\:") != std::string_view::npos)) {
        return false;
    }
    // The bound includes path.size() so that a trailing slash counts: "lib/" has a last, empty
    // part at 4 and is refused. "lib/x.py" gives the parts 0 to 3 and 4 to 8, then start is 9 and
    // the loop ends.
    for (std::size_t start = 0; start <= path.size();) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") {
            return false;
        }
        start = end + 1;
    }
    return true;
}

std::string record_bytes(const RunRecord& record) {
    std::string text = record_body(record);
    // So that a record cut short or altered is no record at all.
    add_part(text, sha256(text));
    return text;
}

std::optional<RunRecord> parse_record(std::string_view bytes) {
    Parts parts(bytes);
    RunRecord record;
    // A missing part compares unequal to the text, so empty input is refused here too.
    if (parts.next() != record_magic) {
        return std::nullopt;
    }
    const auto sources = parts.number<std::size_t>();
    // Each source takes more than one byte, so a count above the input's length cannot be true and
    // is refused before the loop.
    if (!sources || *sources > bytes.size()) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < *sources; ++i) {
        const auto path = parts.next();
        const auto size = parts.number<std::uintmax_t>();
        const auto modified = parts.number<fs::file_time_type::rep>();
        if (!path || !size || !modified || !is_below_package(*path, host::built_for_windows)) {
            return std::nullopt;
        }
        record.sources.push_back({std::string(*path), *size,
                                  fs::file_time_type(fs::file_time_type::duration(*modified))});
    }
    const auto keys = parts.number<std::size_t>();
    if (!keys || *keys > bytes.size()) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < *keys; ++i) {
        const auto key = parts.next();
        if (!key || key->size() != digest_size) {
            return std::nullopt;
        }
        record.keys.emplace_back(*key);
    }
    const auto digest = parts.next();
    // done() refuses bytes after the digest, and the digest is compared last because the body can
    // only be rebuilt once every value is read.
    if (!digest || !parts.done() || *digest != sha256(record_body(record))) {
        return std::nullopt;
    }
    return record;
}

std::string record_name(const fs::path& real_path) {
    std::string text;
    // The format's version is part of the name, so a new version looks for its records under other
    // names.
    add_part(text, record_magic);
    add_part(text, host::to_utf8(real_path));
    return "run-" + hex_text(sha256(text));
}

std::size_t likely_misses(const RunRecord& record, const fs::path& package,
                          const CacheStore& store) {
    std::size_t misses = 0;
    try {
        const host::ConfinedFolder folder(package);
        for (const RecordedSource& source : record.sources) {
            try {
                const host::EntryFacts facts = folder.facts(host::from_utf8(source.path));
                misses += facts.kind != host::EntryFacts::Kind::regular ||
                                  facts.size != source.size || facts.modified != source.modified
                              ? 1
                              : 0;
            } catch (const host::Error&) {
                // A source that is gone or cannot be looked at counts as changed, and the rest are
                // still checked.
                ++misses;
            }
        }
    } catch (const host::Error&) {
        // At least 1 even for a record without sources, because 0 would say that nothing needs
        // compiling.
        return std::max<std::size_t>(record.sources.size(), 1);
    }
    // Added to the changed sources: one changed file and one dropped key give 2. A source that
    // failed has a key but no entry, so it counts again, as it will be compiled again.
    for (const Digest& key : record.keys) {
        misses += store.holds(key) ? 0 : 1;
    }
    return misses;
}

}  // namespace kpa::cache
