#pragma once

#include <filesystem>
#include <vector>

#include "bundle/package_review.h"
#include "compiler/compiler.h"

// `kpa-bundler check`: every problem of a package at once, with nothing in it changed.
namespace kpa::bundle {

struct CheckReport {
    std::vector<Problem> errors;    // what stops the bundle or makes it fail
    std::vector<Problem> secrets;   // files that look like secrets: they stop it unless allowed
    std::vector<Problem> warnings;  // what should not ship, or rules that do nothing
    std::vector<Problem> notes;     // worth knowing, never a failure: floats the compiler changes
};

// The package's inspection, and every source the bundle compiles compiled by `compiler` as the
// bundle compiles it (the initialiser with the run's import line on top, the manifest module the
// run writes), from copies in a work folder of its own outside the package, as many at once as it
// takes; what the compiler says is told of the user's lines. Throws Error when the compiler
// cannot run (checked ready before anything is compiled), and Interrupted when a stop signal
// arrives while the copies compile.
CheckReport check_package(const std::filesystem::path& folder_path, compiler::Compiler& compiler);

// The same for a package already inspected: its sources are read as the inspection found them,
// through the package folder's handle, never through a link it did not report.
CheckReport check_inspected_package(const Inspection& inspection, compiler::Compiler& compiler);

}  // namespace kpa::bundle
