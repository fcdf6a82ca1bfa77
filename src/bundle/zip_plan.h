#pragma once

#include <filesystem>

#include "archive/archive.h"
#include "archive/progress.h"
#include "bundle/bundle_plan.h"

namespace kpa::bundle {

// The archive of a run: the files `plan` ships, each from its work path under its entry name, in
// the plan's order, written as zip_folder writes (the style's order does not apply). Tells
// `lines` "------save------" before each shipped file and then every planned file's work path.
void zip_plan(const BundlePlan& plan, const std::filesystem::path& output_path,
              const archive::ArchiveStyle& style, const archive::Progress& progress = {},
              const archive::ArchivePartHook& before_creating = {},
              const archive::StageOutput& lines = {});

}  // namespace kpa::bundle
