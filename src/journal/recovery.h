#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "journal/journal_trust.h"

// Undoing an interrupted earlier run, at the start of the next or by `kpa-bundler restore`.
namespace kpa::journal {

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
