#include "archive/part_files.h"

namespace kpa::archive {

namespace fs = std::filesystem;

PartFileJudge current_part_file_judge() { return {0, std::time(nullptr)}; }

// "x": made here and now, or not at all. The permissions are the folder's to give.
host::FileHandle create_part_file(const fs::path& path, fs::perms /*permissions*/) {
    return host::open_file(path, "wbx");
}

void hold_part_file(std::FILE* /*file*/) {}

// Not built yet: without an owner to compare, no file here is provably a left part file of this
// user's.
void remove_stale_part_files(const fs::path& /*folder*/, const PartFileJudge& /*judge*/) {}

}  // namespace kpa::archive
