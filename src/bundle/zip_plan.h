#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "archive/archive.h"
#include "archive/progress.h"
#include "bundle/bundle_plan.h"
#include "bundle/package_reader.h"

namespace kpa::bundle {

// The archive of a run: the files `plan` ships under their entry names, in the plan's order, each
// compiled one from its work path and each copied one from the package through `package`,
// written as zip_folder writes (the style's order does not apply). Tells `lines`
// "------save------" before each shipped file and then every planned file's path. An entry that
// `deflated` (one for each of the plan's, when given) holds is copied in as it was deflated.
void zip_plan(const BundlePlan& plan, const PackageReader& package,
              const std::filesystem::path& output_path, const archive::ArchiveStyle& style,
              const archive::Progress& progress = {},
              const archive::ArchivePartHook& before_creating = {},
              const archive::StageOutput& lines = {},
              const std::vector<std::optional<archive::DeflatedFile>>* deflated = nullptr);

}  // namespace kpa::bundle
