#pragma once

#include <filesystem>
#include <string>

#include "bundle/bundle_plan.h"
#include "bundle/frontend.h"
#include "bundle/outcome.h"
#include "manifest/manifest_value.h"

namespace kpa::bundle {

// The build phase for a package whose inspection found no error, after `plan`: manifest module,
// compiling, the archive, and the restore of the package folder. The outcome has been told through
// `frontend`, before the restore where the folder was changed. Throws Error for what no step
// reports on its own, after the restore.
Outcome build_bundle(Frontend& frontend, const BundlePlan& plan,
                     const manifest::ManifestValue& manifest);

}  // namespace kpa::bundle
