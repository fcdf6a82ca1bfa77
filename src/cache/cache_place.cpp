/*
 * Picks the cache folder and its size bound from a set of host facts. current_cache_facts gathers
 * them from the environment and the account, and cache_place works from those facts alone:
 * folder_for chooses the folder, then the size setting is parsed. A setting that does not parse
 * gives a refusal but leaves the folder and the default bound as they are, so a caller has to look
 * at the refusal too.
 */
#include "cache/cache_place.h"

#include <charconv>
#include <cstdlib>
#include <limits>

#include "host/paths.h"
#include "host/user_state.h"

namespace kpa::cache {

namespace fs = std::filesystem;

namespace {

constexpr const char* tool_folder = "kpa-bundler";

// Fills `looked` on every path: with the folder when there is one, else with a phrase for what was
// missing.
std::optional<fs::path> folder_for(const CacheFacts& facts, std::string& looked) {
    const fs::path name = host::from_utf8(tool_folder);
    switch (facts.host) {
        case CacheHost::windows:
            // An empty path is not absolute either, so this one test covers an unknown folder and
            // a relative one.
            if (facts.app_data.is_absolute()) {
                looked = host::to_utf8(facts.app_data / name / "cache");
                return facts.app_data / name / "cache";
            }
            looked = "the local application data folder, which this account lacks";
            return std::nullopt;
        case CacheHost::macos:
            if (facts.account_home.is_absolute()) {
                const fs::path folder = facts.account_home / "Library" / "Caches" / name;
                looked = host::to_utf8(folder);
                return folder;
            }
            looked = "the home folder of this account, which it lacks";
            return std::nullopt;
        case CacheHost::xdg:
            break;
    }
    // The XDG rules: a relative XDG_CACHE_HOME is to be ignored.
    const fs::path xdg = host::from_utf8(facts.xdg_cache_home);
    if (!facts.xdg_cache_home.empty() && xdg.is_absolute()) {
        looked = host::to_utf8(xdg / name) + " (XDG_CACHE_HOME)";
        return xdg / name;
    }
    if (facts.account_home.is_absolute()) {
        const fs::path folder = facts.account_home / ".cache" / name;
        looked = host::to_utf8(folder);
        return folder;
    }
    looked =
        "XDG_CACHE_HOME, which is not set to an absolute path, and the home folder that the "
        "password database gives for this user, which has none";
    return std::nullopt;
}

}  // namespace

CacheFacts current_cache_facts() {
    const host::StateFacts state = host::current_state_facts();
    CacheFacts facts;
    facts.host = state.host == host::StateHost::windows ? CacheHost::windows
                 : state.host == host::StateHost::macos ? CacheHost::macos
                                                        : CacheHost::xdg;
    facts.account_home = state.account_home;
    facts.app_data = state.app_data;
    if (const char* value = std::getenv("XDG_CACHE_HOME")) {
        facts.xdg_cache_home = value;
    }
    // A variable set to nothing arrives as an empty string, not as none, and is refused later.
    if (const char* value = std::getenv(size_variable)) {
        facts.size_setting = value;
    }
    return facts;
}

CachePlace cache_place(const CacheFacts& facts) {
    CachePlace place;
    place.folder = folder_for(facts, place.looked);
    if (!facts.size_setting) {
        return place;
    }
    const std::string& text = *facts.size_setting;
    std::uintmax_t mebibytes = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), mebibytes);
    constexpr std::uintmax_t mebibyte = 1024 * 1024;
    // from_chars takes no leading space and, for an unsigned type, no minus sign. It stops at the
    // first other character: "12MB" parses as 12 with `end` before the "M", hence the test of
    // `end`. The last test keeps the product below from wrapping round.
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() ||
        mebibytes > std::numeric_limits<std::uintmax_t>::max() / mebibyte) {
        // Not echoed: the value could hold what drives a terminal.
        place.refusal = std::string(size_variable) + " is not a whole number of MiB";
        return place;
    }
    // 300 gives 314572800 bytes.
    place.size_limit = mebibytes * mebibyte;
    return place;
}

}  // namespace kpa::cache
