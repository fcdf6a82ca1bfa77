#pragma once

#include <QByteArray>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The run journal, as runs of earlier versions wrote it (a run now writes none): written to the
// package folder, and synced, before the run changed anything in it; what it holds is enough to put
// the folder back as it was, by any later process, after any end of the run (a crash, a kill, a
// power cut). Removed only once the restore has finished.
//
// The folder is given by its real path (links resolved once, before the run): a link found in its
// place later is refused, so that a folder swapped while the tool works cannot lead a write or a
// restore elsewhere.
//
// It lies in the package folder itself as texts::journal_file: found from the folder alone, on the
// same file system as what it describes (so its rename is atomic and it survives a reboot), moved
// along if the folder is. The compile stage leaves it out of the work folder, so it never reaches
// an archive. Paths in it are relative to the package folder, but for the archive's own file, and
// kept as their bytes.
namespace kpa::journal {

// A file the run changes in place: __init__.py, which gets `added` (the import line with its line
// break) at its top. Recorded as it was before: its size, SHA-256 (hex), permission bits and
// modification time, so that the restore can tell the run's change from the user's later edit.
struct JournalAmended {
    std::filesystem::path path;
    std::string added;
    std::uintmax_t size = 0;
    std::string digest;
    std::filesystem::perms permissions = std::filesystem::perms::none;
    std::filesystem::file_time_type modified{};
};

// A file the run writes: manifest.py, `size` bytes of SHA-256 `digest`. With `aside`, the package's
// own file of that name waits there, moved by rename (never copied), and is moved back; the
// restore deletes only what is still the run's.
struct JournalWritten {
    std::filesystem::path path;
    std::uintmax_t size = 0;
    std::string digest;
    std::optional<std::filesystem::path> aside;
};

// Where the compiler writes beside a source (x.mpy beside x.py). With `aside`, the package's own
// file of that name waits there during the compile and is moved back; without it, there was none.
// A file there is the compiler's when it is no newer than the journal, which the run touches while
// it lasts (plus a margin), and is deleted; a newer one is the user's, made after the run ended,
// and is kept.
struct JournalOutput {
    std::filesystem::path path;
    std::optional<std::filesystem::path> aside;
};

// A folder whose entries the run changes; the restore puts its modification time back. The
// package folder is the empty path.
struct JournalFolder {
    std::filesystem::path path;
    std::filesystem::file_time_type modified{};
};

struct Journal {
    std::filesystem::path temp_folder;  // created by the run, removed with all it holds
    std::vector<JournalAmended> amended;
    std::vector<JournalWritten> written;
    std::vector<JournalOutput> outputs;
    std::vector<JournalFolder> folders;
    // The file the archive is written to until it takes the save path's place (absolute, beside
    // the save path, of the form is_archive_part_path takes): recorded before it is created, and
    // deleted by the restore if it is still there.
    std::optional<std::filesystem::path> archive_part;
};

// The largest journal the tool writes or reads.
inline constexpr std::uintmax_t journal_size_limit = 64 << 20;

// The SHA-256 of `bytes`, as lower-case hex.
std::string digest_of(std::string_view bytes);

// The journal as bytes: compact JSON, every path and added text kept as its bytes (base64), with
// a version field the reader insists on. Signing is journal_trust.cpp's.

QByteArray serialise_journal(const Journal& journal);

// Throws Error saying what is wrong: not JSON, another version, a field missing, a path that
// leaves the package folder, an archive file that is not one the tool writes.
Journal parse_journal(const std::string& bytes);

}  // namespace kpa::journal
