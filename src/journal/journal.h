#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/error.h"

// The run journal: written to the package folder, and synced, before the run changes anything in
// it; what it holds is enough to put the folder back as it was, by any later process, after any
// end of the run (a crash, a kill, a power cut). Removed only once the restore has finished.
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

// How much newer than the journal a compiler's output may be and still be the run's: the run
// touches the journal every heartbeat while it lasts, so an output it was making is at most about
// one heartbeat newer.
inline constexpr std::chrono::milliseconds journal_heartbeat{250};
inline constexpr std::chrono::seconds later_work_margin{2};

// Sets the journal's modification time to now, without syncing: the run's sign of life. Never
// throws.
void touch_journal(const std::filesystem::path& folder) noexcept;

// The SHA-256 of `bytes`, as lower-case hex.
std::string digest_of(std::string_view bytes);

// Writes the journal atomically (a temporary beside it, synced, renamed, the folder synced),
// signed with this user's key (HMAC-SHA-256 over its whole content; the key is made on first
// use). Throws Error naming the file and the system's reason, or saying where no key can be kept;
// a first journal that cannot be written leaves the folder as it was, its time included.
void write_journal(const std::filesystem::path& folder, const Journal& journal);

// Whether a journal that does not carry this user's signature may be applied: only when the user
// says so (`kpa-bundler restore --trust`).
enum class JournalTrust { signed_only, unsigned_allowed };

// A journal the tool will not apply: a link, not a regular file, another user's, too large, or (for
// signed_only) not signed with this user's key. The message says what was found, whose it is and
// what to do.
class UntrustedJournal : public host::Error {
public:
    using host::Error::Error;
};

// The journal of an earlier run on `folder`; none when there is none. A journal still being
// written when its run ended is taken when it is whole (the run had changed nothing yet, so its
// restore changes nothing either but the folder's time) and removed when it is not. Read through
// the folder's own handle, never through a link, and never past journal_size_limit. Throws
// UntrustedJournal, and Error for a journal that cannot be read or makes no sense.
std::optional<Journal> read_journal(const std::filesystem::path& folder,
                                    JournalTrust trust = JournalTrust::signed_only);

// What a restore did, in words: what it put back ("__init__.py", "temp_mpy (removed)") and what
// it left alone because it is not as the run left it ("lib: a link, left alone").
struct RestoreResult {
    std::vector<std::string> put_back;
    std::vector<std::string> left_alone;
};

// Puts `folder` back as `journal` describes, syncs what it changed, removes the journal and
// syncs the folder. Every path is reached from the folder's own handle one component at a time,
// never through a link; what cannot be reached so, or is not what the run left there, is left
// alone and named. Every step is tried even after one fails, and doing it twice changes nothing
// more. Throws Error with every failure's text when a step failed, and the journal is then kept.
// An unverified journal (not signed with this user's key) is kept within what a run could have
// done: no permission beyond rwx, no rename over an existing entry, nothing outside the folder
// (its unfinished archive is named, not deleted), and its work folder removed only when nothing
// in it is a link.
RestoreResult restore_from_journal(const std::filesystem::path& folder, const Journal& journal,
                                   bool verified = true);

// What applying `journal` will do, in words, for the user to read before an unsigned one is
// applied.
std::string describe_journal(const Journal& journal);

// Whether `folder` holds a journal, whole or still being written: a run on it has not ended.
bool holds_journal(const std::filesystem::path& folder);

// What recover_folder found and did.
struct RecoveryReport {
    bool had_journal = false;
    std::vector<std::string> put_back;  // as restore_from_journal returns them
    std::vector<std::string> left_alone;
    // A journal was found that the user's `confirm` did not let be applied: nothing changed.
    bool declined = false;
    // One line: what was put back, or that there was nothing to do.
    std::string summary() const;
};

// Undoes an interrupted earlier run on `folder`, if there was one. The caller holds the folder's
// lock. Throws Error when the journal cannot be read or the restore fails.
RecoveryReport recover_folder(const std::filesystem::path& folder);

// The same for the command line: takes the folder's lock first, and throws Error when another run
// holds it. With JournalTrust::unsigned_allowed, `confirm` is given describe_journal's text of a
// journal this user's key cannot check before it is applied; where it answers false, nothing
// changes and the report says it was declined.
RecoveryReport lock_and_recover_folder(const std::filesystem::path& folder,
                                       JournalTrust trust = JournalTrust::signed_only,
                                       const std::function<bool(const std::string&)>& confirm = {});

}  // namespace kpa::journal
