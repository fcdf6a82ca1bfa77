#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "host/host.h"

// Which mpy-cross build the tool runs, and where the installed tool keeps its builds. The host's
// facts are parameters of the pure functions so that one machine can test every host's row.
namespace kpa::compiler {

// The compiler table: the build in `base_path`/mpy-cross for `host`, compared in lower case.
// Throws Error "Unsupported Mac architecture", "Unsupported Linux architecture" or
// "Unsupported operating system".
std::filesystem::path mpy_cross_executable_for(const host::HostIdentity& host,
                                               const std::filesystem::path& base_path);

// Where an installed tool's resource directory may lie relative to its executable, most likely
// first: ../share/kpa-bundler, on macOS ../Resources of an app bundle before it, and on Windows the
// executable's own folder.
std::vector<std::filesystem::path> resource_dir_candidates(
    const std::string& system, const std::filesystem::path& executable_dir);

// The first candidate that holds an mpy-cross folder, else `working_dir` made absolute. An empty
// `executable_dir` means the tool's location is unknown.
std::filesystem::path find_base_path(const std::string& system,
                                     const std::filesystem::path& executable_dir,
                                     const std::filesystem::path& working_dir);

// The folders where the compiler folder mpy-cross is looked for, in find_base_path's order: each
// resource folder candidate's mpy-cross, then the working folder's.
std::vector<std::filesystem::path> compiler_search_folders(
    const std::string& system, const std::filesystem::path& executable_dir,
    const std::filesystem::path& working_dir);

// What the user reads when `compiler` is missing or cannot be run: a fault of the tool's
// installation, not of the package, with the folders it looked in and the commands that repair it.
std::string missing_compiler_message(const std::filesystem::path& compiler,
                                     const std::vector<std::filesystem::path>& searched);

// find_base_path for this process. The executable's folder comes from the running
// QCoreApplication; without one the current directory is used.
std::filesystem::path get_base_path();

// The compiler for this host in get_base_path() (not checked for existence).
std::filesystem::path get_mpy_cross_executable();

// compiler_search_folders for this process.
std::vector<std::filesystem::path> get_compiler_search_folders();

}  // namespace kpa::compiler
