#pragma once

#include <filesystem>
#include <string>

#include "bundle/bundle_plan.h"
#include "bundle/frontend.h"
#include "bundle/outcome.h"
#include "compiler/compiler.h"

namespace kpa::bundle {

// One bundling run, from the folder chooser to its end, speaking through `frontend`. Every
// failure the user can meet has been told when it returns; nothing escapes.
Outcome run_bundler(Frontend& frontend);
// The same run compiling with `compiler` as it is, in place of the tool's own mpy-cross behind
// the compile cache: for runs whose compiler is not what they are about.
Outcome run_bundler(Frontend& frontend, compiler::Compiler& compiler);

// The package folder where it really is, links resolved: given through a link, the lock, the
// journal and the restore would each follow the link on their own (or refuse to), and a link
// changed meanwhile would split them; the package is named after the folder itself. A folder that
// cannot be resolved (one that is not there) comes back absolute, for the checks to name.
std::filesystem::path real_package_folder(const std::filesystem::path& chosen);

}  // namespace kpa::bundle
