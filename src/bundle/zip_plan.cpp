/*
 * Turns a bundle plan into the entries of an archive, one for each planned file and in the plan's
 * order, and hands them to zip_entries to be written.
 */
#include "bundle/zip_plan.h"

#include <vector>

namespace kpa::bundle {

void zip_plan(const BundlePlan& plan, const PackageReader& package,
              const std::filesystem::path& output_path, const archive::ArchiveStyle& style,
              const archive::Progress& progress, const archive::ArchivePartHook& before_creating,
              const archive::StageOutput& lines,
              const std::vector<std::optional<archive::DeflatedFile>>* deflated) {
    std::vector<archive::ArchiveEntry> entries;
    entries.reserve(plan.entries.size());
    for (std::size_t i = 0; i < plan.entries.size(); ++i) {
        const PlanEntry& entry = plan.entries[i];
        if (entry.action == EntryAction::copied) {
            // Read from the package itself, never through a link the plan did not find.
            entries.push_back({entry.source_path, entry.name, entry.shipped,
                               [&package, &entry] { return package.open(entry); },
                               entry.source_time, entry.work_path});
        } else {
            entries.push_back({entry.work_path, entry.name, entry.shipped});
        }
        // The size test lets a `deflated` list shorter than the plan pass: later entries go
        // without.
        if (deflated != nullptr && i < deflated->size() && (*deflated)[i]) {
            // A pointer into the caller's vector, as the lambdas hold references to `plan` and
            // `package`: all three must stay alive and unchanged until zip_entries returns.
            entries.back().deflated = &*(*deflated)[i];
        }
    }
    archive::zip_entries(entries, output_path, style, progress, before_creating, lines);
}

}  // namespace kpa::bundle
