/*
 * Undoes what an interrupted run left in a package folder and reports the outcome as a sentence.
 * Both entry points go through one routine that reads the journal, asks for consent if its
 * signature did not hold, and hands it to the restore. One of them takes the folder lock first;
 * the other takes none itself.
 */
#include "journal/recovery.h"

#include <functional>
#include <optional>
#include <string>
#include <system_error>

#include "host/error.h"
#include "host/host.h"
#include "host/paths.h"
#include "journal/journal_files.h"
#include "journal/restore.h"
#include "texts/texts.h"

// Undoing an interrupted earlier run, at the start of the next or by `kpa-bundler restore`.
namespace kpa::journal {

namespace fs = std::filesystem;

// With a and b put back and c left alone, this gives "put back a, b; not as the run left it, so
// kept as it is: c".
std::string RecoveryReport::summary() const {
    if (!had_journal) {
        return "nothing to do";
    }
    std::string text;
    for (const std::string& item : put_back) {
        text += (text.empty() ? "" : ", ") + item;
    }
    text = put_back.empty() ? "the interrupted run had changed nothing" : "put back " + text;
    if (!left_alone.empty()) {
        text += "; not as the run left it, so kept as it is: ";
        for (std::size_t i = 0; i < left_alone.size(); ++i) {
            text += (i == 0 ? "" : "; ") + left_alone[i];
        }
    }
    return text;
}

namespace {

RecoveryReport recover(const fs::path& folder, JournalTrust trust,
                       const std::function<bool(const std::string&)>& confirm) {
    std::optional<Journal> journal;
    bool verified = true;
    try {
        // Tried with the signature required even under unsigned_allowed, so a properly signed
        // journal is applied without a question.
        journal = read_journal(folder);
    } catch (const UntrustedJournal&) {
        if (trust == JournalTrust::signed_only) {
            throw;
        }
        // The user vouches for it: still only a regular file of theirs, read through the
        // folder's own handle, and applied under the same confinement.
        journal = read_journal(folder, trust);
        verified = false;
        // An empty confirm counts as consent. Declining returns before the restore, so the journal
        // stays for a later attempt.
        if (journal && confirm && !confirm(describe_journal(*journal))) {
            RecoveryReport declined;
            declined.had_journal = true;
            declined.declined = true;
            return declined;
        }
    }
    if (!journal) {
        return {};
    }
    RestoreResult result = restore_from_journal(folder, *journal, verified);
    return {true, std::move(result.put_back), std::move(result.left_alone)};
}

}  // namespace

RecoveryReport recover_folder(const fs::path& folder) {
    return recover(folder, JournalTrust::signed_only, {});
}

RecoveryReport lock_and_recover_folder(const fs::path& folder, JournalTrust trust,
                                       const std::function<bool(const std::string&)>& confirm) {
    // With an error code, a path that cannot be examined gets the same message as a non-folder.
    std::error_code ignored;
    if (!fs::is_directory(folder, ignored)) {
        throw host::Error("Cannot restore " + host::to_utf8(folder) + ": not a folder");
    }
    // Held until return, so it also covers the wait for the user's answer.
    const host::FolderLock lock(folder);
    if (lock.held_elsewhere()) {
        throw host::Error(std::string(texts::folder_busy));
    }
    if (!lock.held()) {
        throw host::Error(lock.failure());
    }
    return recover(folder, trust, confirm);
}

// The temporary name counts too, since read_journal accepts a whole, signed journal there.
bool holds_journal(const fs::path& folder) {
    return host::entry_exists(journal_path(folder)) || host::entry_exists(temp_path(folder));
}

}  // namespace kpa::journal
