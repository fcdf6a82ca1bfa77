#pragma once

#include <filesystem>

#include "console/arguments.h"

namespace kpa::console {

// `kpa-bundler init FOLDER`: makes FOLDER (or fills an existing one) with a package that bundles
// as it stands, __init__.py and a commented manifest.yml. All or nothing: when either file is
// already there it writes nothing, names what is in the way and fails.
Result init_command(const Invocation& invocation, const std::filesystem::path& given);

}  // namespace kpa::console
