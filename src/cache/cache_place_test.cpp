/*
 * Drives cache_place with tables of hand-made CacheFacts, so the outcome does not hang on the
 * variables or the account of whoever runs the tests. One table covers the choice of folder on the
 * three kinds of host, the other the parsing of the size setting.
 */
#include "cache/cache_place.h"

#include <gtest/gtest.h>

namespace kpa::cache {
namespace {

namespace fs = std::filesystem;

// Several rows also fill in facts that their host must not use, such as an XDG_CACHE_HOME for
// macOS and Windows, so that a lookup in the wrong place shows as a wrong folder.
TEST(CachePlace, FollowsEachHostsRules) {
    struct Case {
        const char* what;
        CacheFacts facts;
        std::optional<fs::path> folder;
    };
    // Absolute on the host that runs the test, whichever it is: every host's row runs on each.
    const fs::path root = fs::current_path().root_path();
    const auto at = [&root](const char* below) { return root / below; };
    const auto text_at = [&at](const char* below) { return at(below).string(); };
    const Case cases[] = {
        {"XDG_CACHE_HOME",
         {CacheHost::xdg, text_at("x/cache"), at("home/ann"), {}, {}},
         at("x/cache/kpa-bundler")},
        {"a relative XDG_CACHE_HOME is ignored",
         {CacheHost::xdg, "cache", at("home/ann"), {}, {}},
         at("home/ann/.cache/kpa-bundler")},
        {"the account's home",
         {CacheHost::xdg, "", at("home/ann"), {}, {}},
         at("home/ann/.cache/kpa-bundler")},
        {"no home and no XDG_CACHE_HOME", {CacheHost::xdg, "", "", {}, {}}, std::nullopt},
        {"macOS",
         {CacheHost::macos, text_at("x/cache"), at("Users/ann"), {}, {}},
         at("Users/ann/Library/Caches/kpa-bundler")},
        {"Windows",
         {CacheHost::windows, text_at("x/cache"), at("home/ann"), at("AppData/Local"), {}},
         at("AppData/Local/kpa-bundler/cache")},
        {"Windows without its folder",
         {CacheHost::windows, text_at("x"), at("home/ann"), "", {}},
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const CachePlace place = cache_place(c.facts);
        EXPECT_EQ(place.folder, c.folder);
        EXPECT_FALSE(place.looked.empty());
        // No row has a size setting, so the default must come through, with or without a folder.
        EXPECT_EQ(place.size_limit, default_size_limit);
    }
}

TEST(CachePlace, TakesItsBoundInWholeMebibytes) {
    struct Case {
        const char* setting;
        std::uintmax_t limit;  // when taken
        bool refused;
    };
    // A refused row's limit is not compared. The row of nines is larger than 64 bits can hold, so
    // from_chars reports it as out of range.
    const Case cases[] = {
        {"1", 1024 * 1024, false},
        {"0", 0, false},
        {"300", 300ull * 1024 * 1024, false},
        {"", 0, true},
        {"-1", 0, true},
        {"12MB", 0, true},
        {" 5", 0, true},
        {"99999999999999999999", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        const CachePlace place =
            cache_place({CacheHost::xdg, "/x/cache", "/home/ann", {}, std::string(c.setting)});
        EXPECT_EQ(!place.refusal.empty(), c.refused) << place.refusal;
        if (!c.refused) {
            EXPECT_EQ(place.size_limit, c.limit);
        }
    }
}

}  // namespace
}  // namespace kpa::cache
