#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string_view>

#include "host/file_io.h"

// The archive's own file beside the save path, when it has a name: held while its run writes it,
// so that a later run can tell one a killed run left (which nothing holds) from one being written.
// POSIX: an exclusive flock on the file. Windows: the file is marked for deletion from its making
// until it is whole, so that its handle, which Windows closes however the run ends, takes it
// along; there no left part file is removed.
namespace kpa::archive {

// Whether the archive may be written to a file without a name until it is whole (O_TMPFILE on
// Linux), where the save folder's file system can make one; `never` takes the named part file on
// every host, as hosts without it do.
enum class UnnamedFiles { where_possible, never };

// What a later run judges a left part file by: whose it must be, and the time now.
struct PartFileJudge {
    std::uint32_t user = 0;
    std::time_t now = 0;
};

// This process's: its effective user and the clock.
PartFileJudge current_part_file_judge();

// How old a part file must be before a later run takes it for left behind: a run creates its file
// and then holds it.
inline constexpr std::time_t stale_part_seconds = 60;

// Whether `name` is one a part file is given: the save path's name, a dot, twelve lower-case hex
// digits and texts::archive_part_suffix.
bool is_part_file_name(std::string_view name);

// Creates the part file `path` afresh (never through a link, never over an entry) with
// `permissions` (subject to the umask), held. Empty, with errno set, when it cannot.
host::FileHandle create_part_file(const std::filesystem::path& path,
                                  std::filesystem::perms permissions);

// Lets the part file `file` outlive its handle, now that it is whole (on Windows, where it was
// marked for deletion). False, with errno set, when it cannot.
bool keep_part_file(std::FILE* file);

// Holds `file`, made otherwise (the unnamed one, which a kill takes with it but which is named for
// the moment of the rename). Never throws: a file that cannot be held is only not protected.
void hold_part_file(std::FILE* file);

// Removes the part files in `folder` that runs of `judge.user` left: regular files of that user
// with one name, called as is_part_file_name says, at least stale_part_seconds old, and held by
// no run. Anything else, and anything it cannot read, is left as it is. Never throws.
void remove_stale_part_files(const std::filesystem::path& folder, const PartFileJudge& judge);

}  // namespace kpa::archive
