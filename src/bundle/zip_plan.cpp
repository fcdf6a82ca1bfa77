#include "bundle/zip_plan.h"

#include <vector>

namespace kpa::bundle {

void zip_plan(const BundlePlan& plan, const std::filesystem::path& output_path,
              const archive::ArchiveStyle& style, const archive::Progress& progress,
              const archive::ArchivePartHook& before_creating, const archive::StageOutput& lines) {
    std::vector<archive::ArchiveEntry> entries;
    entries.reserve(plan.entries.size());
    for (const PlanEntry& entry : plan.entries) {
        entries.push_back({entry.work_path, entry.name, entry.shipped});
    }
    archive::zip_entries(entries, output_path, style, progress, before_creating, lines);
}

}  // namespace kpa::bundle
