/*
 * Compares two archives by first checking each one in full, then matching what the two reports
 * hold. Entries are paired by name and compared by digest, so times, modes and compression play no
 * part; constants are paired by name and compared by value. Errors found by the checks do not stop
 * the comparison, and they stay in the result beside the changes.
 */
#include "contents/archive_diff.h"

#include <map>

namespace kpa::contents {

namespace {

// The entries' names as compared: below the top folder, so that a package renamed between the two
// still compares file by file.
std::string compared_name(const ArchiveReport& report, const std::string& name, bool strip) {
    return strip ? name.substr(report.top_folder.size() + 1) : name;
}

// Walks the first archive for removed and changed entries, then the second for added ones, which
// gives the order of the result. Names lose the top folder only when both archives have one;
// "a-1/x" and "a-2/x" then meet as "x".
std::vector<EntryChange> entry_changes(const ArchiveReport& before, const ArchiveReport& after) {
    const bool strip = !before.top_folder.empty() && !after.top_folder.empty();
    std::map<std::string, const EntryDigest*> later;
    for (const EntryDigest& digest : after.digests) {
        later.emplace(compared_name(after, digest.name, strip), &digest);
    }
    std::vector<EntryChange> changes;
    std::map<std::string, bool> earlier;
    for (const EntryDigest& digest : before.digests) {
        const std::string name = compared_name(before, digest.name, strip);
        earlier.emplace(name, true);
        const auto found = later.find(name);
        if (found == later.end()) {
            changes.push_back({Change::removed, name, digest, std::nullopt});
        } else {
            // Folder entries have no hash, so without this exception the empty-hash test below
            // would report each shared folder as changed.
            const bool both_folders =
                digest.name.ends_with('/') && found->second->name.ends_with('/');
            // An entry that could not be read is never taken for unchanged.
            if (!both_folders &&
                (digest.sha256.empty() || digest.sha256 != found->second->sha256)) {
                changes.push_back({Change::changed, name, digest, *found->second});
            }
        }
    }
    for (const EntryDigest& digest : after.digests) {
        const std::string name = compared_name(after, digest.name, strip);
        if (earlier.find(name) == earlier.end()) {
            changes.push_back({Change::added, name, std::nullopt, digest});
        }
    }
    return changes;
}

std::vector<ConstantChange> constant_changes(const ArchiveReport& before,
                                             const ArchiveReport& after) {
    // Stands in for an archive whose constants could not be read, so that the other's all show as
    // added or removed. It must outlive the references below.
    const std::vector<ModuleConstant> none;
    const std::vector<ModuleConstant>& a = before.constants ? *before.constants : none;
    const std::vector<ModuleConstant>& b = after.constants ? *after.constants : none;
    const auto value_in = [](const std::vector<ModuleConstant>& constants,
                             const std::string& name) -> std::optional<std::string> {
        for (const ModuleConstant& constant : constants) {
            if (constant.name == name) {
                return constant.value;
            }
        }
        return std::nullopt;
    };
    std::vector<ConstantChange> changes;
    for (const ModuleConstant& constant : a) {
        const std::optional<std::string> other = value_in(b, constant.name);
        // A constant the second archive lacks gives no value, which also compares unequal, so this
        // covers removed and changed alike.
        if (other != constant.value) {
            changes.push_back({constant.name, constant.value, other});
        }
    }
    for (const ModuleConstant& constant : b) {
        if (!value_in(a, constant.name)) {
            changes.push_back({constant.name, std::nullopt, constant.value});
        }
    }
    return changes;
}

}  // namespace

ArchiveDiff diff_archives(const std::filesystem::path& before, const std::filesystem::path& after) {
    ArchiveDiff diff{check_archive(before), check_archive(after), {}, {}};
    diff.entries = entry_changes(diff.before, diff.after);
    diff.constants = constant_changes(diff.before, diff.after);
    return diff;
}

}  // namespace kpa::contents
