#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "bundle/bundle_plan.h"
#include "bundle/mpy_cross_locator.h"
#include "bundle/progress.h"
#include "host/error.h"

// Fills the work folder: the package's tree with every .py compiled to .mpy by mpy-cross and every
// other file copied.
namespace kpa::bundle {

// A source the compiler did not compile: which one, and how the compiler ended with its own
// diagnostic lines. `rejected` when the compiler itself said no (it ended with a failure), rather
// than its compile coming to nothing.
class CompileError : public Error {
public:
    CompileError(std::filesystem::path source, std::string description, bool rejected = true)
        : Error(description),
          source_(std::move(source)),
          description_(std::move(description)),
          rejected_(rejected) {}

    const std::filesystem::path& source() const { return source_; }
    const std::string& description() const { return description_; }
    bool rejected() const { return rejected_; }

private:
    std::filesystem::path source_;
    std::string description_;
    bool rejected_;
};

// Where a package's own x.mpy waits while x.py is compiled.
std::filesystem::path set_aside_path(const std::filesystem::path& compiled);

// Fills the work folder as `plan` says: each file it ships compiled (the compiler writes x.mpy
// beside x.py, which then moves to its work path) or copied; what it leaves out is not touched.
// Compiles with the mpy-cross build for this host in get_base_path(). Throws CompileError when a
// source does not compile (the outputs that landed before it stay in the work folder; nothing of
// the failed one stays beside it), Interrupted when a stop signal arrives while the compiler runs
// (it is ended first), and Error for an unsupported host, a compiler that cannot be started, a
// source that is not a regular file (before anything is compiled), and a folder, copy or move
// that fails.
void convert_py_to_mpy(const BundlePlan& plan, const Progress& progress = {});

// The same with the build that the compiler table picks for `host` in `base_path`.
void convert_py_to_mpy(const BundlePlan& plan, const HostIdentity& host,
                       const std::filesystem::path& base_path, const Progress& progress = {});

}  // namespace kpa::bundle
