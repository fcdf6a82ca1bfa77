#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include "bundle/bundle_plan.h"
#include "cache/cached_compiler.h"
#include "compiler/mpy_cross_compiler.h"

namespace kpa::bundle {

// The tool's own compiler for a run or a check on the package at `folder_path`,
// behind the user's compile cache when `uses_cache`, made before the package is inspected so that
// Node.js starts at once when a source is likely to miss it. Its server ends with it, however
// the run ends. Throws Error when the compiler cannot be made.
class RunCompiler {
public:
    RunCompiler(const std::filesystem::path& folder_path, unsigned jobs,
                std::optional<std::chrono::milliseconds> time_limit, bool uses_cache);
    RunCompiler(const RunCompiler&) = delete;
    RunCompiler& operator=(const RunCompiler&) = delete;

    cache::CachedCompiler& compiler() { return cached_; }

    // After the compiles of `plan`: what the next run on the package judges by.
    void record(const BundlePlan& plan);

private:
    compiler::MpyCrossCompiler mpy_cross_;
    bool may_start_;
    cache::CachedCompiler cached_;
};

}  // namespace kpa::bundle
