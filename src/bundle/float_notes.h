#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "bundle/problem.h"
#include "compiler/compiler.h"

// The notes on float literals the compiler changed, read off the sources and what they compiled
// to. Notes only: a device with single-precision floats never sees the difference.
namespace kpa::bundle {

// One source the compiler compiled.
struct CompiledSource {
    std::string relative;            // as the user knows it: its path in the package
    std::filesystem::path source;    // the text the compiler was given
    std::filesystem::path compiled;  // the .mpy it made of it
    int added_lines = 0;             // lines the run put on top of the user's text
};

// The notes for `sources`, in their order, each a Problem of severity note naming the source and
// the literal's line in the user's text: what the compiler makes of each float literal is
// learnt by compiling, with `compiler`, one module of all their literals in `scratch` (a folder of
// the caller's own). None for a source or compiled file that cannot be read, and none at all when
// that module does not compile. Throws Interrupted when a stop signal arrives while it compiles.
std::vector<Problem> float_notes(const std::vector<CompiledSource>& sources,
                                 compiler::Compiler& compiler,
                                 const std::filesystem::path& scratch);

}  // namespace kpa::bundle
