#include "bundle/run_compiler.h"

#include <system_error>
#include <vector>

#include "host/host.h"
#include "host/paths.h"
#include "texts/texts.h"

namespace kpa::bundle {

namespace fs = std::filesystem;

namespace {

// The server's endpoint lies in the temporary folder, which the inspection refuses inside the
// package: nothing may be made there before it has.
bool may_start_server(const fs::path& folder_path) {
    std::error_code unresolved;
    return !host::is_within(fs::weakly_canonical(host::temp_folder(), unresolved), folder_path);
}

// The files the compiled sources come from, as the plan found them: each compiled source, and
// the manifest the generated module is made of.
std::vector<cache::RecordedSource> compiled_from(const BundlePlan& plan) {
    std::vector<cache::RecordedSource> sources;
    for (const PlanEntry& entry : plan.entries) {
        const bool from_package =
            entry.action == EntryAction::compiled ||
            (entry.action == EntryAction::copied && entry.source == texts::manifest_file);
        if (!entry.shipped || !from_package) {
            continue;
        }
        if (entry.through_link || !entry.source_time) {
            // What stands there cannot be judged without reading it: the next run starts Node.js.
            return {};
        }
        sources.push_back({entry.source, entry.source_size, *entry.source_time});
    }
    return sources;
}

}  // namespace

RunCompiler::RunCompiler(const fs::path& folder_path, unsigned jobs,
                         std::optional<std::chrono::milliseconds> time_limit, bool uses_cache)
    : mpy_cross_(compiler::compile_jobs(jobs), time_limit),
      may_start_(may_start_server(folder_path)),
      // Without the cache every source compiles: Node.js starts before anything else is done.
      cached_(mpy_cross_, [&] {
          if (!uses_cache) {
              if (may_start_) {
                  mpy_cross_.warm_up();
              }
              return cache::OpenedCache{};
          }
          return cache::open_user_cache(folder_path);
      }()) {
    cached_.use_record(folder_path);
    if (may_start_) {
        cached_.warm_up();
    }
}

void RunCompiler::record(const BundlePlan& plan) {
    std::vector<cache::RecordedSource> sources = compiled_from(plan);
    if (!sources.empty()) {
        cached_.record_run(std::move(sources));
    }
}

}  // namespace kpa::bundle
