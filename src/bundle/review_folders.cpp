#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "bundle/review_checks.h"
#include "host/confined_folder.h"
#include "host/host.h"
#include "host/paths.h"

namespace kpa::bundle {

std::optional<std::string> others_may_write(const host::FolderAccess& access, std::uint32_t user) {
    // The sticky bit does not make it safe: it keeps others from removing what is ours, not from
    // adding a link of theirs where the run will look for a file.
    std::vector<std::string> reasons;
    if ((access.mode & 0002) != 0) {
        reasons.push_back("every user may write to it");
    }
    if ((access.mode & 0020) != 0 && !access.group_is_owners_own) {
        reasons.push_back("its group " + access.group_name + " may write to it");
    }
    if (access.owner != user && access.owner != 0) {
        reasons.push_back("it belongs to " + access.owner_name);
    }
    if (reasons.empty()) {
        return std::nullopt;
    }
    std::string text = reasons.front();
    for (std::size_t i = 1; i < reasons.size(); ++i) {
        text += (i + 1 == reasons.size() ? " and " : ", ") + reasons[i];
    }
    return text;
}

namespace checks {

namespace fs = std::filesystem;

// A link is copied as the file it leads to: one that leads out of the package ships a file
// of somewhere else.
void check_links(Findings& findings) {
    std::error_code unresolved;
    const fs::path real_folder = fs::canonical(findings.folder, unresolved);
    const fs::path& inside = unresolved ? findings.folder : real_folder;
    for (const PlanEntry& entry : findings.inspection.plan.entries) {
        if (!entry.shipped || !entry.through_link) {
            continue;
        }
        // One that leads nowhere is already the plan's error.
        const fs::path target = fs::canonical(entry.source_path, unresolved);
        if (unresolved || host::is_within(target, inside)) {
            continue;
        }
        findings.run_warning(
            {"A link to " + shown_name(host::to_utf8(target)) +
                 ", outside the package: the archive takes that file's content; "
                 "put the file itself in the package, or leave the link out with the "
                 "manifest's files section",
             shown_name(entry.source),
             {},
             {},
             {}});
    }
}

// While a run works, whoever may write to a folder it reads could put a link where a file
// was.
void check_folder_access(Findings& findings) {
    const std::uint32_t user = host::effective_user();
    constexpr fs::perms others_write = fs::perms::group_write | fs::perms::others_write;
    for (const fs::path& each : findings.inspection.plan.folders) {
        // Names of owners and groups are looked up only where the mode or owner may need them.
        const std::optional<host::EntryFacts> facts = host::facts_at(each, false);
        if (facts && facts->kind == host::EntryFacts::Kind::folder &&
            (facts->permissions & others_write) == fs::perms::none &&
            (facts->owner == user || facts->owner == 0)) {
            continue;
        }
        const std::optional<host::FolderAccess> access = host::folder_access(each);
        if (!access) {
            continue;
        }
        const std::optional<std::string> why = others_may_write(*access, user);
        if (!why) {
            continue;
        }
        const bool top = each == findings.inspection.plan.folder_path;
        findings.run_warning(
            {std::string(top ? "The package folder" : "The folder") +
                 " may be changed by other users (" + *why +
                 "): one could swap a file in it for a link while a run reads it; "
                 "make it writable by you alone",
             top ? std::string()
                 : shown_name(
                       host::to_utf8(each.lexically_relative(findings.inspection.plan.folder_path)
                                         .generic_string())),
             {},
             {},
             {}});
    }
}

}  // namespace checks

}  // namespace kpa::bundle
