/*
 * Keeps compiled bytes in one private file per key, inside a folder whose kind, owner and mode are
 * checked before use. open_cache turns down unusable settings and builds a CacheStore, whose
 * constructor makes and checks the folder and then confirms that it opened the same one. Entries
 * and run records are both written to a temporary file and renamed into place. A lookup that fails
 * is a miss, not an error. Lookups refresh an entry's time and stores count bytes; once the count
 * reaches the bound, a trim deletes the oldest by that time.
 */
#include "cache/cache_store.h"

#include <QRandomGenerator>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <vector>

#include "host/error.h"
#include "host/paths.h"

namespace kpa::cache {

namespace fs = std::filesystem;
using host::EntryFacts;
using host::Error;

namespace {

constexpr std::string_view temp_prefix = "tmp-";
// A writer's temporary file older than this was left by one that was killed.
constexpr std::chrono::minutes abandoned_after{10};

constexpr fs::perms others_may_use = fs::perms::group_all | fs::perms::others_all;

}  // namespace

std::string hex_text(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const char byte : bytes) {
        // Plain char may be signed, so byte 0xAF could shift to a negative index; as unsigned it
        // gives 10 and 15, hence "af".
        const auto value = static_cast<unsigned char>(byte);
        text += digits[value >> 4];
        text += digits[value & 0xF];
    }
    return text;
}

namespace {

constexpr std::string_view record_prefix = "run-";
// Far beyond the record of any package a device can hold.
constexpr std::uintmax_t largest_record = 16 * 1024 * 1024;

fs::path entry_name(const Digest& key) { return host::from_utf8(hex_text(key)); }

bool is_entry_name(std::string_view name) {
    constexpr std::size_t digest_size = 32;
    return name.size() == digest_size * 2 && std::all_of(name.begin(), name.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// The prefix is tested first because substr throws when its start lies past the end. The 64
// hexadecimal digits after it leave no room for a path separator, so a record name stays one file
// in the folder.
bool is_record_name(std::string_view name) {
    return name.starts_with(record_prefix) && is_entry_name(name.substr(record_prefix.size()));
}

std::string temp_name() {
    char text[17];
    std::snprintf(text, sizeof(text), "%016llx",
                  static_cast<unsigned long long>(QRandomGenerator::system()->generate64()));
    return std::string(temp_prefix) + text;
}

bool is_users_own(const EntryFacts& facts) {
    return host::is_current_user(facts.owner) &&
           (facts.permissions & others_may_use) == fs::perms::none;
}

// The missing folders up to and with `folder`, mode 0700 as the XDG rules ask (on Windows, a DACL
// for this user alone), each made so rather than changed after.
void make_folders(const fs::path& folder) {
    // Collected from the innermost outwards and made in reverse, since a parent must exist before
    // its child: with only /home/u there, /home/u/.cache/kpa gives [kpa, .cache], and .cache is
    // made first.
    std::vector<fs::path> missing;
    for (fs::path path = folder; !path.empty() && !host::entry_exists(path);
         path = path.parent_path()) {
        missing.push_back(path);
        // A root is its own parent, so without this test a missing root would loop forever.
        if (path == path.parent_path()) {
            break;
        }
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        try {
            host::ConfinedFolder(it->parent_path())
                .make_folder(it->filename(), fs::perms::owner_all);
        } catch (const Error& error) {
            throw Error("cannot create " + host::to_utf8(*it) + ": " + error.what());
        }
    }
}

// The folder's facts, checked before it is opened without following a link.
EntryFacts checked_folder(const fs::path& folder) {
    make_folders(folder);
    const host::ConfinedFolder parent(folder.parent_path());
    const EntryFacts own = parent.facts(folder.filename());
    if (own.kind == EntryFacts::Kind::link) {
        throw Error("it is a link");
    }
    if (own.kind != EntryFacts::Kind::folder) {
        throw Error("it is not a folder");
    }
    if (!host::is_current_user(own.owner)) {
        throw Error("it is owned by " + host::user_name(own.owner));
    }
    if ((own.permissions & others_may_use) != fs::perms::none) {
        throw Error("others may use it (mode 0700 makes it yours alone)");
    }
    return own;
}

}  // namespace

// checked_ is declared before folder_, and members are initialised in that order, so the folder is
// made and checked before it is opened. Swapping the declarations would open it first.
CacheStore::CacheStore(const fs::path& folder, std::uintmax_t size_limit)
    : checked_(checked_folder(folder)), folder_(folder, false), size_limit_(size_limit) {
    // The path may lead to another folder by the time it is opened. Device and inode together
    // identify a folder, so both must match what was checked.
    if (const EntryFacts facts = folder_.facts({});
        facts.inode != checked_.inode || facts.device != checked_.device) {
        throw Error("it changed while the tool opened it");
    }
}

std::optional<std::string> CacheStore::find(const Digest& key) {
    const fs::path name = entry_name(key);
    try {
        const EntryFacts facts = folder_.facts(name);
        if (facts.kind != EntryFacts::Kind::regular || !is_users_own(facts)) {
            return std::nullopt;
        }
        // An entry over the limit is not read; it stays without compiled bytes and is removed
        // below like a damaged one. This can happen when an earlier run had a larger limit.
        std::optional<std::string> compiled;
        if (facts.size <= size_limit_) {
            compiled = compiled_bytes(key, folder_.read(name, size_limit_));
        }
        if (!compiled) {
            folder_.remove_file(name);
            return std::nullopt;
        }
        // trim sorts by modification time, so without this an entry in constant use would still be
        // dropped by the time it was written.
        folder_.touch(name);
        return compiled;
    } catch (const Error&) {
        // Removed by another run's trim meanwhile, or unreadable: compiled again.
        return std::nullopt;
    }
}

void CacheStore::store(const Digest& key, std::string_view compiled) {
    const std::string bytes = entry_bytes(key, compiled);
    if (bytes.size() > size_limit_) {
        return;
    }
    write_whole(entry_name(key), bytes);
    // Counts bytes written, not growth: replacing an entry adds its size again. It spares a
    // listing of the folder at each store, at the price of letting the folder pass its bound
    // between trims.
    if (stored_since_trim_ += bytes.size(); stored_since_trim_ >= size_limit_) {
        trim();
    }
}

bool CacheStore::holds(const Digest& key) const {
    try {
        const EntryFacts facts = folder_.facts(entry_name(key));
        return facts.kind == EntryFacts::Kind::regular && is_users_own(facts);
    } catch (const Error&) {
        return false;
    }
}

std::optional<std::string> CacheStore::read_record(const std::string& name) const {
    if (!is_record_name(name)) {
        return std::nullopt;
    }
    try {
        const EntryFacts facts = folder_.facts(host::from_utf8(name));
        if (facts.kind != EntryFacts::Kind::regular || !is_users_own(facts) ||
            facts.size > largest_record) {
            return std::nullopt;
        }
        return folder_.read(host::from_utf8(name), largest_record);
    } catch (const Error&) {
        return std::nullopt;
    }
}

void CacheStore::write_record(const std::string& name, std::string_view bytes) {
    if (!is_record_name(name) || bytes.size() > largest_record) {
        throw Error("not a record: " + name);
    }
    write_whole(host::from_utf8(name), bytes);
}

// The temporary file lies in the same folder, which keeps the rename within one file system, where
// it replaces the old file in one step.
void CacheStore::write_whole(const fs::path& name, std::string_view bytes) {
    const fs::path temp = host::from_utf8(temp_name());
    // Not synced: an entry a crash left short fails its digest and is compiled again.
    folder_.write_new(temp, bytes, fs::perms::owner_read | fs::perms::owner_write);
    try {
        folder_.rename(temp, name);
    } catch (...) {
        try {
            folder_.remove_file(temp);
        } catch (const Error&) {
        }
        throw;
    }
}

// Records and temporary files do not count. A folder that cannot be listed gives true as well,
// since an error ends the loop.
bool CacheStore::empty() const {
    std::error_code error;
    for (fs::directory_iterator it(folder_.path(), error), end; !error && it != end;
         it.increment(error)) {
        if (is_entry_name(host::to_utf8(it->path().filename()))) {
            return false;
        }
    }
    return true;
}

void CacheStore::trim() {
    // Holds back other threads of this store only; a trim by another process shows up as files
    // already gone, which the catches below absorb.
    const std::lock_guard lock(trim_mutex_);
    // Reset before the listing, so that bytes stored while this runs count towards the next trim.
    stored_since_trim_ = 0;
    struct Kept {
        fs::path name;
        std::uintmax_t size;
        fs::file_time_type used;
    };
    std::vector<Kept> kept;
    std::uintmax_t total = 0;
    const fs::file_time_type now = fs::file_time_type::clock::now();
    std::error_code error;
    for (fs::directory_iterator it(folder_.path(), error), end; !error && it != end;
         it.increment(error)) {
        const fs::path name = it->path().filename();
        const std::string text = host::to_utf8(name);
        const bool temp = text.starts_with(temp_prefix);
        if (!temp && !is_entry_name(text) && !is_record_name(text)) {
            continue;
        }
        try {
            const EntryFacts facts = folder_.facts(name);
            if (facts.kind != EntryFacts::Kind::regular) {
                continue;
            }
            if (temp) {
                // A younger one may belong to a writer about to rename it, and removing it would
                // make that rename fail.
                if (now - facts.modified > abandoned_after) {
                    folder_.remove_file(name);
                }
                continue;
            }
            kept.push_back({name, facts.size, facts.modified});
            total += facts.size;
        } catch (const Error&) {
            // Gone meanwhile: another run trims too.
        }
    }
    // A failed listing ends the loop early; throwing here keeps entries from being dropped on a
    // partial total.
    if (error) {
        throw Error("Cannot list " + host::to_utf8(folder_.path()) + ": " + error.message());
    }
    if (total <= size_limit_) {
        return;
    }
    // Oldest use first, entries and records alike. With three files of 30 bytes and a bound of 64,
    // the total of 90 falls to 60 after one removal and the loop stops.
    std::sort(kept.begin(), kept.end(),
              [](const Kept& a, const Kept& b) { return a.used < b.used; });
    for (const Kept& entry : kept) {
        if (total <= size_limit_) {
            break;
        }
        try {
            folder_.remove_file(entry.name);
        } catch (const Error&) {
        }
        total -= entry.size;
    }
}

// The folder is created only by the CacheStore constructor, after the other checks, so a cache
// that is turned off or inside the package leaves nothing on disk.
OpenedCache open_cache(const CachePlace& place, const fs::path& package_folder) {
    if (!place.refusal.empty()) {
        return {nullptr, place.refusal};
    }
    if (place.size_limit == 0) {
        return {};
    }
    if (!place.folder) {
        return {nullptr, "the tool looked in " + place.looked};
    }
    const fs::path& folder = *place.folder;
    std::error_code ignored;
    // Links resolved: a cache reached through one may still lie in the package.
    if (!package_folder.empty() && host::is_within(fs::weakly_canonical(folder, ignored),
                                                   fs::weakly_canonical(package_folder, ignored))) {
        return {nullptr, host::to_utf8(folder) + " is inside the package folder"};
    }
    try {
        return {std::make_unique<CacheStore>(folder, place.size_limit), {}};
    } catch (const Error& error) {
        // Messages such as "it is a link" rely on the path in front to say what "it" is.
        return {nullptr, host::to_utf8(folder) + ": " + error.what()};
    }
}

}  // namespace kpa::cache
