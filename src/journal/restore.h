#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "journal/journal_format.h"

// Putting the package folder back as a journal describes.
namespace kpa::journal {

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
// Nothing is deleted that the journal does not prove to be the run's: a file it wrote is deleted
// only while its size and digest are still those recorded; a compiler's output beside a source is
// only named; of the work folder go only the run's copies of package files and compiled files of
// the package's sources, and the folder once it is empty, never when it holds a link.
// An unverified journal (not signed with this user's key) is kept within what a run could have
// done: no permission beyond rwx, no file moved at all, nothing outside the folder (its
// unfinished archive is named, not deleted).
RestoreResult restore_from_journal(const std::filesystem::path& folder, const Journal& journal,
                                   bool verified = true);

// What applying `journal` will do, in words, for the user to read before an unsigned one is
// applied.
std::string describe_journal(const Journal& journal);

}  // namespace kpa::journal
