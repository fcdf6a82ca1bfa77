#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "archive/progress.h"
#include "bundle/bundle_plan.h"
#include "bundle/package_reader.h"
#include "compiler/compiler.h"
#include "compiler/mpy_cross_locator.h"
#include "host/error.h"

// Fills the work folder: the package's tree with every .py compiled to .mpy by mpy-cross and every
// other file copied.
namespace kpa::bundle {

// A source the compiler did not compile: which one, and how the compiler ended with its own
// diagnostic lines. `rejected` when the compiler itself said no (it ended with a failure), rather
// than its compile coming to nothing.
class CompileError : public host::Error {
public:
    CompileError(std::filesystem::path source, std::string description, bool rejected = true,
                 std::optional<int> line = std::nullopt)
        : host::Error(description),
          source_(std::move(source)),
          description_(std::move(description)),
          rejected_(rejected),
          line_(line) {}

    const std::filesystem::path& source() const { return source_; }
    const std::string& description() const { return description_; }
    bool rejected() const { return rejected_; }
    // The line of the source the compiler's diagnostic names.
    const std::optional<int>& line() const { return line_; }

private:
    std::filesystem::path source_;
    std::string description_;
    bool rejected_;
    std::optional<int> line_;
};

// What the stage compiles besides the package's own sources, and where.
struct WorkSources {
    // Where the copies of the sources are compiled (the compiler writes x.mpy beside x.py): a
    // folder of the run's own, outside the package. Empty: a private folder made for the stage.
    std::filesystem::path folder;
    // The text of the manifest module, for the plan's generated entry; without it, the package's
    // own manifest.py is compiled in its place.
    std::optional<std::string> module_text;
    // What goes first in the copy of the package's top __init__.py (the run's import line).
    std::string initialiser_preface;
};

// Fills the work folder as `plan` says: each source it ships, and the manifest module, copied from
// the package (through `package`, streamed) into `sources.folder` and compiled there, and its
// x.mpy moved to its work path, which takes the source's time; the files it copies as they are
// stay in the package, for the archive to read from there. Nothing in the package folder changes.
// Compiles with `compiler`, up to compiler.jobs() sources at once, and takes their results in the
// plan's order: progress (told of every shipped entry), the compiler's output (handed to `lines`,
// the copies' paths named as the package's) and what lands in the work folder are those of a
// stage that compiles one source at a time. Throws CompileError for the first source in that order
// that does not compile or whose compile reports success without leaving its output (the compiles
// after it still running are ended), Interrupted when a stop signal arrives while a compile runs
// (every compile is ended first), and Error for a compiler that cannot be started, a source that
// cannot be read (before anything is compiled), and a folder or move that fails.
void convert_py_to_mpy(const BundlePlan& plan, const PackageReader& package,
                       compiler::Compiler& compiler, const WorkSources& sources,
                       const archive::Progress& progress = {},
                       const archive::StageOutput& lines = {});

// The same with the package's own manifest.py for the module, copies compiled in a private
// folder of the stage's own.
void convert_py_to_mpy(const BundlePlan& plan, compiler::Compiler& compiler,
                       const archive::Progress& progress = {},
                       const archive::StageOutput& lines = {});

// The same, one source at a time, with the mpy-cross build for this host in get_base_path(), and
// an unsupported host's Error.
void convert_py_to_mpy(const BundlePlan& plan, const archive::Progress& progress = {},
                       const archive::StageOutput& lines = {});

// The same with the build that the compiler table picks for `host` in `base_path`.
void convert_py_to_mpy(const BundlePlan& plan, const host::HostIdentity& host,
                       const std::filesystem::path& base_path,
                       const archive::Progress& progress = {},
                       const archive::StageOutput& lines = {});

}  // namespace kpa::bundle
