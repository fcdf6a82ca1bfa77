#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "cache/cache_place.h"
#include "host/confined_folder.h"

// The compiled sources kept between runs, one file per entry in a folder of the user's own, named
// by the entry's key. An entry holds a digest of its key and bytes before the bytes, so that a
// truncated, altered or misnamed entry is never taken.
namespace kpa::cache {

// A key or content digest: the 32 bytes of a SHA-256.
using Digest = std::string;

Digest sha256(std::string_view bytes);

// `bytes` in lower-case hexadecimal.
std::string hex_text(std::string_view bytes);

// What an entry's file holds for `key` and `compiled`, and the compiled bytes of such a file when
// it is whole and holds a bytecode file for `key`.
std::string entry_bytes(const Digest& key, std::string_view compiled);
std::optional<std::string> compiled_bytes(const Digest& key, std::string_view entry);

class CacheStore {
public:
    // The folder must be this user's own, not a link and closed to others: made so when missing
    // (with its missing parents). Throws Error saying why it cannot be used.
    CacheStore(const std::filesystem::path& folder, std::uintmax_t size_limit);
    CacheStore(const CacheStore&) = delete;
    CacheStore& operator=(const CacheStore&) = delete;

    const std::filesystem::path& folder() const { return folder_.path(); }

    // The compiled bytes kept for `key`, its use remembered; none when there are none, or when the
    // entry is not one of this user's that only they may read (left alone), or when it is not
    // whole (removed). Safe from several threads at once.
    std::optional<std::string> find(const Digest& key);

    // Keeps `compiled` for `key`: written under a name of its own and renamed into place, so that
    // a reader meets the old entry or the new one, never a part. Bytes larger than the whole
    // cache are not kept. Throws Error. Safe from several threads at once; past the size bound it
    // trims.
    void store(const Digest& key, std::string_view compiled);

    // Whether an entry for `key` stands there as one of this user's that only they may read (its
    // bytes are checked only when it is found).
    bool holds(const Digest& key) const;

    // A run's record, kept beside the entries under `name` ("run-" and a digest's hexadecimal)
    // and counted with them in the bound (a record alone never sets a trim off): none when there
    // is none, or when it is not a regular file of this user's that only they may read.
    std::optional<std::string> read_record(const std::string& name) const;
    // Written as an entry is, so that a reader meets the old record or the new one. Throws Error.
    void write_record(const std::string& name, std::string_view bytes);

    // Removes the least recently used entries until the cache is within its bound, and what
    // writers killed before their rename left. Throws Error.
    void trim();

    // Whether the folder holds no entry at all (an entry of any compiler's).
    bool empty() const;

    // Whether anything was stored since the last trim.
    bool changed() const { return stored_since_trim_ != 0; }

private:
    host::EntryFacts checked_;  // the folder's, before it was opened
    host::ConfinedFolder folder_;
    std::uintmax_t size_limit_;
    std::atomic<std::uintmax_t> stored_since_trim_{0};  // bytes stored since the last trim
    std::mutex trim_mutex_;

    void write_whole(const std::filesystem::path& name, std::string_view bytes);
};

// The cache for a run on `package_folder`, or none with the reason it is not used (a folder
// that is a link, another user's, open to others or inside the package; a size setting that is
// no number); none and no reason when the user turned it off with a bound of 0.
struct OpenedCache {
    std::unique_ptr<CacheStore> store;
    std::string refusal;
};
OpenedCache open_cache(const CachePlace& place, const std::filesystem::path& package_folder);

}  // namespace kpa::cache
