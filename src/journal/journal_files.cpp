/*
 * Builds the full paths of the journal and its temporary for a package folder, and puts paths and
 * entry kinds into words for messages.
 */
#include "journal/journal_files.h"

namespace kpa::journal {

namespace fs = std::filesystem;

fs::path journal_path(const fs::path& folder) {
    return folder / host::from_utf8(texts::journal_file);
}
fs::path temp_path(const fs::path& folder) {
    return folder / host::from_utf8(texts::journal_temp_file);
}

std::string name_in(const fs::path& relative) {
    return relative.empty() ? "the package folder" : host::to_utf8(relative.generic_string());
}

std::string kind_text(const host::EntryFacts& facts) {
    // Without a default label, a compiler that checks switches can flag a Kind added later; none
    // leaves the switch for the return below.
    switch (facts.kind) {
        case Kind::link:
            return "a link";
        case Kind::folder:
            return "a folder";
        case Kind::other:
            return "not a regular file";
        case Kind::regular:
            return "a file";
        case Kind::none:
            break;
    }
    return "nothing";
}

}  // namespace kpa::journal
