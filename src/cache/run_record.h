#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cache/cache_store.h"

// What the last run on a package folder compiled, kept beside the entries: read at the next run's
// start, before the package is inspected, it tells whether Node.js will be needed, so that it can
// start at once. A wrong guess only costs time: every source is still looked up by its bytes.
namespace kpa::cache {

// A file of the package as the run found it: its path in the package (with slashes), size and
// modification time.
struct RecordedSource {
    std::string path;
    std::uintmax_t size = 0;
    std::filesystem::file_time_type modified{};
    bool operator==(const RecordedSource&) const = default;
};

struct RunRecord {
    std::vector<RecordedSource> sources;
    // The keys every source compiled to, including those that failed and were never kept.
    std::vector<Digest> keys;
    bool operator==(const RunRecord&) const = default;
};

// Whether a record's `path` names something below the package on a host that reads paths as
// Windows does (`windows`) or as POSIX does: all a record may make the run look at.
bool is_below_package(std::string_view path, bool windows);

// A record's file, and the record in such a file when it is whole.
std::string record_bytes(const RunRecord& record);
std::optional<RunRecord> parse_record(std::string_view bytes);

// The name of the record of the runs (bundles and checks alike: they compile the same bytes) on
// the package folder at `real_path`.
std::string record_name(const std::filesystem::path& real_path);

// How many compiles a run on `package` is likely to need by `record`: the sources that no longer
// stand there as they did (only looked at: no link followed, nothing opened for reading) and the
// keys no longer kept in `store`; every source when the package cannot be looked at. 0: every
// source is likely to be found.
std::size_t likely_misses(const RunRecord& record, const std::filesystem::path& package,
                          const CacheStore& store);

}  // namespace kpa::cache
