#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

// Where the per-user cache of compiled sources lies and how large it may grow. Where it lies
// follows the host's own rules, decided by a pure function of the host's facts so that one
// machine's tests drive every host's row.
namespace kpa::cache {

enum class CacheHost { xdg, macos, windows };

struct CacheFacts {
    CacheHost host = CacheHost::xdg;
    // The environment's XDG_CACHE_HOME; empty when unset.
    std::string xdg_cache_home;
    // The effective user's home folder as the password database gives it; empty when none.
    std::filesystem::path account_home;
    // Windows: the user's local application data folder; empty when unknown.
    std::filesystem::path app_data;
    // The environment's size bound variable; none when unset.
    std::optional<std::string> size_setting;
};

// The environment variable that bounds the cache, in whole MiB; 0 turns it off.
inline constexpr const char* size_variable = "KPA_BUNDLER_CACHE_MIB";
inline constexpr std::uintmax_t default_size_limit = 256ull * 1024 * 1024;

// This process's facts.
CacheFacts current_cache_facts();

struct CachePlace {
    // None when there is no place for it; `looked` then says where the tool looked.
    std::optional<std::filesystem::path> folder;
    std::string looked;
    // In bytes; 0 when the user turned the cache off.
    std::uintmax_t size_limit = default_size_limit;
    // Why the cache is not used although a folder was found (a size setting that is no number).
    std::string refusal;
};

// XDG hosts: $XDG_CACHE_HOME/kpa-bundler when that is an absolute path, else
// <home>/.cache/kpa-bundler; macOS: <home>/Library/Caches/kpa-bundler; Windows: <local
// application data>\kpa-bundler\cache (its journal key lies in <local application
// data>\kpa-bundler).
CachePlace cache_place(const CacheFacts& facts);

}  // namespace kpa::cache
