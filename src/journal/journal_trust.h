#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include "host/error.h"
#include "journal/journal_format.h"

// Writing the journal signed with this user's key, and what the tool trusts to read back.
namespace kpa::journal {

// A run that writes a journal touches it every heartbeat while it lasts: its sign of life.
inline constexpr std::chrono::milliseconds journal_heartbeat{250};

// Sets the journal's modification time to now, without syncing: the run's sign of life. Never
// throws.
void touch_journal(const std::filesystem::path& folder) noexcept;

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

}  // namespace kpa::journal
