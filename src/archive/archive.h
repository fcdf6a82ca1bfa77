#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive_part_hook.h"
#include "archive/deflated_file.h"
#include "archive/file_rules.h"
#include "archive/progress.h"
#include "host/confined_folder.h"
#include "host/folder_walk.h"

namespace kpa::archive {

// How the archive's entries are ordered and stamped.
struct ArchiveStyle {
    host::WalkOrder order = host::WalkOrder::listing;
    // Seconds since 1970 (UTC). When set, the archive is reproducible: byte order of names
    // whatever `order` says, each entry's time its file's time but no later than this and no
    // earlier than 1980-01-01 (in UTC, whatever the time zone), and its mode 0644, or 0755 for a
    // file with an execute bit.
    std::optional<std::int64_t> source_date;
};

// The value of SOURCE_DATE_EPOCH (none or empty when unset) as a source date. Throws Error for
// anything but a whole number of seconds.
std::optional<std::int64_t> parse_source_date_epoch(std::optional<std::string_view> value);

// `order`, and the source date the environment's SOURCE_DATE_EPOCH sets.
ArchiveStyle archive_style_from_environment(host::WalkOrder order = host::WalkOrder::listing);

// Whether `path` is one zip_folder could have told: absolute, and named as those files are.
bool is_archive_part_path(const std::filesystem::path& path);

// Writes the files of `folder_path` (top-down: a folder's own files, then its subfolders, in the
// style's order) into a ZIP archive at `output_path`, each Deflate-compressed under
// `file_name`/relative/path and stamped with the file's modification time. With rules present
// and not empty, only the files `should_include` takes go in. Tells `lines` "------save------"
// before each taken file and then every file's full path, one line each.
//
// The archive is written to a file of its own (see ArchivePartHook), created afresh, never through
// a link, and synced; it replaces `output_path` only once complete, by a rename, and the folder is
// synced after. On failure it throws Error naming the file and the reason, removes its own file,
// and leaves whatever was at `output_path` untouched; only a folder that cannot be synced is
// reported after the archive has taken its place. `progress` hears of each file as its content
// is compressed, which happens when the archive is closed.
void zip_folder(const std::string& file_name, const std::filesystem::path& folder_path,
                const std::filesystem::path& output_path, const PathList& include_paths,
                const PathList& exclude_paths, const ArchiveStyle& style,
                const Progress& progress = {}, const ArchivePartHook& before_creating = {},
                const StageOutput& lines = {});

// The same in the style archive_style_from_environment(order) gives.
void zip_folder(const std::string& file_name, const std::filesystem::path& folder_path,
                const std::filesystem::path& output_path, const PathList& include_paths,
                const PathList& exclude_paths, const Progress& progress = {},
                host::WalkOrder order = host::WalkOrder::listing,
                const ArchivePartHook& before_creating = {}, const StageOutput& lines = {});

// (FileOpener, in deflated_file.h: opens a file for reading, the same file each time it is called;
// throws host::FolderError.)

// The file at `path`, opened by its path: a regular file, or FolderError.
FileOpener path_opener(const std::filesystem::path& path);

// A file of an archive written from a list: the file, its entry name, and whether it goes in (a
// file left out is only named).
struct ArchiveEntry {
    std::filesystem::path file;
    std::string name;
    bool shipped = true;
    // How the file is opened; by its path when none.
    FileOpener open = {};
    // The entry's time in place of the file's, when given.
    std::optional<std::filesystem::file_time_type> time = std::nullopt;
    // What the progress names it by, when not `file`.
    std::filesystem::path shown = {};
    // Its content deflated ahead, with the facts of the file it was read from: copied in as it is
    // while the file still has those facts (else the file is read again).
    const DeflatedFile* deflated = nullptr;
};

// The archive of `entries`, each file under its entry name, in their order, written as zip_folder
// writes (the style's order does not apply; a file that is not the one whose facts the entry took
// when it was added fails the write). Tells `lines` "------save------" before each shipped
// file and then every entry's file path.
void zip_entries(const std::vector<ArchiveEntry>& entries, const std::filesystem::path& output_path,
                 const ArchiveStyle& style, const Progress& progress = {},
                 const ArchivePartHook& before_creating = {}, const StageOutput& lines = {});

// How many entries the archive at `path` holds. Throws Error when it cannot be read as one.
std::size_t count_archive_entries(const std::filesystem::path& path);

}  // namespace kpa::archive
