#include "cache/cache_store.h"

// The store reaches its entries through a confined folder, which is POSIX only for now: on
// Windows every source is compiled.
namespace kpa::cache {

OpenedCache open_cache(const CachePlace& /*place*/,
                       const std::filesystem::path& /*package_folder*/) {
    return {nullptr, "it is not built for Windows yet"};
}

// No store is ever opened here (above); these only let the compiler that would use one link.
std::optional<std::string> CacheStore::find(const Digest& /*key*/) { return std::nullopt; }
void CacheStore::store(const Digest& /*key*/, std::string_view /*compiled*/) {}
void CacheStore::trim() {}
bool CacheStore::empty() const { return true; }

}  // namespace kpa::cache
