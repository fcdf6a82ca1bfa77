#pragma once

#include <filesystem>
#include <string>

#include "bundle/bundle_plan.h"
#include "bundle/frontend.h"
#include "bundle/outcome.h"

namespace kpa::bundle {

// One bundling run, from the folder chooser to its end, speaking through `frontend`. Every
// failure the user can meet has been told when it returns; nothing escapes.
Outcome run_bundler(Frontend& frontend);

}  // namespace kpa::bundle
