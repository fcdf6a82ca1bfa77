#pragma once

#include <filesystem>
#include <string>

#include "bundle/bundle_plan.h"
#include "bundle/frontend.h"
#include "bundle/outcome.h"
#include "compiler/compiler.h"
#include "manifest/manifest_value.h"

namespace kpa::bundle {

// The build phase for a package whose inspection found no error, after `plan`: manifest module,
// compiling with `compiler` (checked ready before anything else), the archive; the package folder
// is only read. The outcome has been told through `frontend`. Throws Error for what no step
// reports on its own.
Outcome build_bundle(Frontend& frontend, const BundlePlan& plan,
                     const manifest::ManifestValue& manifest, compiler::Compiler& compiler);

}  // namespace kpa::bundle
