#include "cache/cache_store.h"

// The store reaches its entries through a confined folder, which is POSIX only for now: on
// Windows every source is compiled.
namespace kpa::cache {

OpenedCache open_cache(const CachePlace& /*place*/,
                       const std::filesystem::path& /*package_folder*/) {
    return {nullptr, "it is not built for Windows yet"};
}

}  // namespace kpa::cache
