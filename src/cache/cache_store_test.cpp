/*
 * Exercises the cache store on real temporary folders: what it keeps and replaces, which damaged
 * entries it removes, which entries and folders it refuses, how it holds its bound, and what
 * concurrent writers leave behind. The table-driven tests give each case one thing that is wrong,
 * so that a failure points at it. They reach entries by file name and change them behind the
 * store's back, so they depend on how entries are named and on POSIX modes and ownership. Cases
 * that give a file to another user run only as root.
 */
#include "cache/cache_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace kpa::cache {
namespace {

namespace fs = std::filesystem;

// A bytecode file's header and some bytes of its own.
std::string compiled(const std::string& body) { return std::string("M\x06\x00\x1f", 4) + body; }

// Spells the name without hex_text, so a change in how the store names its entries makes these
// tests fail instead of following along.
std::string hex_name(const Digest& key) {
    std::string text;
    for (const char byte : key) {
        static constexpr char digits[] = "0123456789abcdef";
        text += digits[static_cast<unsigned char>(byte) >> 4];
        text += digits[static_cast<unsigned char>(byte) & 0xF];
    }
    return text;
}

constexpr std::uintmax_t mebibyte = 1024 * 1024;

TEST(CacheStore, KeepsWhatItStoresForThisUserAlone) {
    TempDir temp;
    const fs::path folder = temp / "home" / ".cache" / "kpa-bundler";
    CacheStore store(folder, mebibyte);
    const Digest key = sha256("a");
    EXPECT_EQ(store.find(key), std::nullopt);
    store.store(key, compiled("one"));
    EXPECT_EQ(store.find(key), compiled("one"));
    store.store(key, compiled("two"));
    EXPECT_EQ(store.find(key), compiled("two")) << "a new entry replaces the old";
    EXPECT_EQ(store.find(sha256("b")), std::nullopt);

    EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(folder.parent_path()).permissions(), fs::perms::owner_all)
        << "a missing parent is made private too";
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
        EXPECT_EQ(entry.status().permissions(), fs::perms::owner_read | fs::perms::owner_write);
    }
    // The list must match exactly, so a second file left over from the replaced entry would fail
    // here too.
    EXPECT_EQ(names, std::vector<std::string>{hex_name(key)}) << "no temporary file stays";
}

TEST(CacheStore, RemovesAnEntryThatIsNotWhole) {
    struct Case {
        const char* what;
        std::function<std::string(const std::string& entry, const Digest& key)> spoil;
    };
    // The first four cases break the digest match. The fifth has a matching digest over bytes
    // without the header that compiled() adds, and the sixth is whole but made for another key, as
    // if its file had been renamed.
    const Case cases[] = {
        {"truncated",
         [](const std::string& entry, const Digest&) { return entry.substr(0, entry.size() - 1); }},
        {"shorter than its digest",
         [](const std::string& entry, const Digest&) { return entry.substr(0, 10); }},
        {"empty", [](const std::string&, const Digest&) { return std::string(); }},
        {"one byte changed",
         [](const std::string& entry, const Digest&) {
             std::string bytes = entry;
             // Flips the lowest bit inside the compiled bytes, turning the l of "module" into m:
             // the length stays right and only the digest can tell.
             bytes[bytes.size() - 2] ^= 1;
             return bytes;
         }},
        {"a digest that holds, but no bytecode",
         [](const std::string&, const Digest& key) { return entry_bytes(key, "print(1)\n"); }},
        {"another key's entry",
         [](const std::string&, const Digest&) {
             return entry_bytes(sha256("other"), compiled("x"));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir temp;
        CacheStore store(temp / "cache", mebibyte);
        const Digest key = sha256("a");
        store.store(key, compiled("module"));
        const fs::path entry = temp / "cache" / hex_name(key);
        const std::string spoiled = c.spoil(read_file(entry), key);
        write_file(entry, spoiled);
        EXPECT_EQ(store.find(key), std::nullopt);
        EXPECT_FALSE(fs::exists(entry)) << "removed";
        store.store(key, compiled("module"));
        EXPECT_EQ(store.find(key), compiled("module")) << "and replaced by the next store";
    }
}

// A miss here must not delete anything, unlike in RemovesAnEntryThatIsNotWhole: find checks kind,
// owner and mode before it reads the bytes, and returns at once when they are wrong.
TEST(CacheStore, NeverReadsAnEntryThatIsNotThisUsersAlone) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& entry, const fs::path& elsewhere)> make;
        bool needs_root;
    };
    const Case cases[] = {
        {"a link to a whole entry",
         [](const fs::path& entry, const fs::path& elsewhere) {
             // The link's target is a whole, private entry, so the link itself is the only reason
             // to refuse it.
             fs::rename(entry, elsewhere);
             fs::create_symlink(elsewhere, entry);
         },
         false},
        {"open to others",
         [](const fs::path& entry, const fs::path&) {
             fs::permissions(
                 entry, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
         },
         false},
        {"another user's",
         [](const fs::path& entry, const fs::path&) {
             ASSERT_EQ(::chown(entry.c_str(), 65534, 65534), 0);
         },
         true},
        {"a folder",
         [](const fs::path& entry, const fs::path&) {
             fs::remove(entry);
             fs::create_directory(entry);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_root && ::geteuid() != 0) {
            continue;
        }
        TempDir temp;
        CacheStore store(temp / "cache", mebibyte);
        const Digest key = sha256("a");
        store.store(key, compiled("module"));
        const fs::path entry = temp / "cache" / hex_name(key);
        c.make(entry, temp / "elsewhere");
        EXPECT_EQ(store.find(key), std::nullopt);
        // symlink_status looks at the entry itself, so the link case passes because the link
        // stayed, not because its target exists.
        EXPECT_TRUE(fs::exists(fs::symlink_status(entry))) << "not ours to remove";
    }
}

TEST(CacheStore, RefusesAFolderThatIsNotThisUsersAlone) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& folder, const fs::path& elsewhere)> make;
        bool needs_root;
    };
    const Case cases[] = {
        {"a link to a private folder",
         [](const fs::path& folder, const fs::path& elsewhere) {
             fs::create_directory(elsewhere);
             fs::permissions(elsewhere, fs::perms::owner_all);
             fs::create_directory_symlink(elsewhere, folder);
         },
         false},
        {"open to others",
         [](const fs::path& folder, const fs::path&) {
             fs::create_directory(folder);
             // Mode 0750: access for the group is enough to refuse the folder, even without the
             // right to write.
             fs::permissions(folder,
                             fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
         },
         false},
        {"another user's",
         [](const fs::path& folder, const fs::path&) {
             fs::create_directory(folder);
             fs::permissions(folder, fs::perms::owner_all);
             ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
         },
         true},
        {"a file", [](const fs::path& folder, const fs::path&) { write_file(folder, "x"); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_root && ::geteuid() != 0) {
            continue;
        }
        TempDir temp;
        const fs::path folder = temp / "kpa-bundler";
        c.make(folder, temp / "elsewhere");
        const OpenedCache opened = open_cache({folder, "here", mebibyte, {}}, temp / "package");
        EXPECT_EQ(opened.store, nullptr);
        // Looks for the folder's name, which open_cache puts before the constructor's error; the
        // reason that follows is not checked.
        EXPECT_NE(opened.refusal.find("kpa-bundler"), std::string::npos) << opened.refusal;
    }
}

TEST(CacheStore, IsNotUsedInsideThePackageOrWhenTurnedOff) {
    TempDir temp;
    fs::create_directories(temp / "package");
    // Gives the package a second name. link/cache does not exist yet, but weakly_canonical
    // resolves the part that does, so the path becomes package/cache and is found to be inside.
    fs::create_directory_symlink(temp / "package", temp / "link");
    const OpenedCache inside =
        open_cache({temp / "link" / "cache", "here", mebibyte, {}}, temp / "package");
    EXPECT_EQ(inside.store, nullptr);
    EXPECT_NE(inside.refusal.find("inside the package"), std::string::npos) << inside.refusal;
    EXPECT_FALSE(fs::exists(temp / "package" / "cache")) << "nothing is made there";

    // A bound of 0 is the user's choice and not a fault, so there is neither a store nor a
    // refusal.
    const OpenedCache off = open_cache({temp / "cache", "here", 0, {}}, temp / "package");
    EXPECT_EQ(off.store, nullptr);
    EXPECT_EQ(off.refusal, "");
    EXPECT_FALSE(fs::exists(temp / "cache"));

    const OpenedCache fine = open_cache({temp / "cache", "here", mebibyte, {}}, temp / "package");
    EXPECT_NE(fine.store, nullptr) << fine.refusal;
}

TEST(CacheStore, StaysWithinItsBoundDroppingTheLeastRecentlyUsed) {
    TempDir temp;
    const std::uintmax_t limit = 64 * 1024;
    CacheStore store(temp / "cache", limit);
    // An entry is these 8192 bytes, a 4-byte header and a digest, so eight of them exceed the
    // limit of 65536: the eighth store at the latest starts a trim.
    const std::string body(8 * 1024, 'x');
    const auto key = [](int index) { return sha256(std::to_string(index)); };
    const auto cache_size = [&] {
        std::uintmax_t total = 0;
        for (const fs::directory_entry& entry : fs::directory_iterator(temp / "cache")) {
            total += entry.file_size();
        }
        return total;
    };
    const auto age = [&](int index, int seconds) {
        fs::last_write_time(temp / "cache" / hex_name(key(index)),
                            fs::file_time_type::clock::now() - std::chrono::seconds(seconds));
    };
    for (int index = 0; index < 6; ++index) {
        store.store(key(index), compiled(body));
        // Entry 0 becomes 1000 seconds old and entry 5 becomes 995, well before those written
        // later. Six entries stay under the limit, so no trim has run yet.
        age(index, 1000 - index);
    }
    // 0 is the oldest written, but the most recently used.
    ASSERT_TRUE(store.find(key(0)));
    for (int index = 6; index < 40; ++index) {
        store.store(key(index), compiled(body));
        // A trim leaves at most the limit, and less than another limit can be stored before the
        // next one starts.
        EXPECT_LE(cache_size(), 2 * limit) << "within twice its bound while a run stores";
    }
    // The loop may end with bytes stored since the last trim, so the strict bound is checked only
    // after this call.
    store.trim();
    EXPECT_LE(cache_size(), limit);
    EXPECT_TRUE(store.find(key(39))) << "the newest stays";
    EXPECT_FALSE(store.find(key(1))) << "the least recently used goes first";

    // Larger than the whole cache: not kept at all.
    store.store(sha256("huge"), compiled(std::string(limit, 'y')));
    EXPECT_FALSE(store.find(sha256("huge")));
}

TEST(CacheStore, WritersAtOnceLeaveOnlyWholeEntries) {
    TempDir temp;
    CacheStore first(temp / "cache", 64 * mebibyte);
    CacheStore second(temp / "cache", 64 * mebibyte);
    std::vector<std::thread> writers;
    // Two threads share each store and both stores share the folder, so this covers threads within
    // one run as well as two runs at once.
    for (CacheStore* store : {&first, &second, &first, &second}) {
        writers.emplace_back([store] {
            for (int round = 0; round < 200; ++round) {
                // Twenty keys, each with a body length of its own: 4096 + 7 bytes belong to key
                // "7" alone, so a mix-up between entries would show. Writers of the same key write
                // the same bytes.
                const std::string text = std::to_string(round % 20);
                store->store(sha256(text), compiled(std::string(4096 + round % 20, 'a')));
                const std::optional<std::string> found = store->find(sha256(text));
                if (found) {
                    EXPECT_EQ(*found, compiled(std::string(4096 + round % 20, 'a')));
                }
            }
        });
    }
    for (std::thread& writer : writers) {
        writer.join();
    }
    std::size_t entries = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(temp / "cache")) {
        ++entries;
        EXPECT_EQ(entry.path().filename().string().size(), 64u) << "no temporary file stays";
    }
    // Each thread stores each key ten times. What a store writes stays far below 64 MiB, so no
    // trim removes an entry and one file per key must remain.
    EXPECT_EQ(entries, 20u);
}

}  // namespace
}  // namespace kpa::cache
