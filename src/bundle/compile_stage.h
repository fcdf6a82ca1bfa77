#pragma once

#include <filesystem>
#include <string>
#include <utility>

#include "bundle/error.h"
#include "bundle/mpy_cross_locator.h"
#include "bundle/progress.h"

// Fills the work folder: the package's tree with every .py compiled to .mpy by mpy-cross and every
// other file copied.
namespace kpa::bundle {

// A source the compiler did not compile: which one, and how the compiler ended with its own
// diagnostic lines.
class CompileError : public Error {
public:
    CompileError(std::filesystem::path source, std::string description)
        : Error(description), source_(std::move(source)), description_(std::move(description)) {}

    const std::filesystem::path& source() const { return source_; }
    const std::string& description() const { return description_; }

private:
    std::filesystem::path source_;
    std::string description_;
};

// Compiles with the mpy-cross build for this host in get_base_path(). Throws CompileError when a
// source does not compile (the outputs that landed before it stay in `dst_folder`), and Error for
// an unsupported host, a compiler that cannot be started, and a folder, copy or move that fails.
void convert_py_to_mpy(const std::filesystem::path& src_folder,
                       const std::filesystem::path& dst_folder,
                       const std::filesystem::path& exclude_folder, const Progress& progress = {});

// The same with the build that the compiler table picks for `host` in `base_path`.
void convert_py_to_mpy(const std::filesystem::path& src_folder,
                       const std::filesystem::path& dst_folder,
                       const std::filesystem::path& exclude_folder, const HostIdentity& host,
                       const std::filesystem::path& base_path, const Progress& progress = {});

}  // namespace kpa::bundle
