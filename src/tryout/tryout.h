#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tryout/sandbox.h"
#include "tryout/traceback.h"

// `try`: a package imported on MicroPython (the WebAssembly port the tool carries) from an
// archive's bytes, inside the sandbox, and what came of it.
namespace kpa::tryout {

struct TryReport {
    std::string package;      // the archive's top folder
    std::string micropython;  // the port's version, as the port told it
    bool imported = false;
    std::optional<NamedTraceback> traceback;   // the exception the import raised
    std::vector<std::string> needs_on_device;  // imported, the device's own (device_modules)
    std::vector<std::string> missing;          // imported, found nowhere: a failure
    std::string output;                        // what the package printed, cut at 64 KiB
    std::string ended;  // why the import ended without an answer (the time limit, a crash)
};

// The folder of the runner and the port in the tool's resource folder (…/share/kpa-bundler/
// micropython). Throws Error naming where it looked.
std::filesystem::path find_runtime();

// What the sandbox needs from this host: bwrap, Node.js 16 or later and its libraries. Throws
// Error saying what is missing (try does not run without them).
SandboxFacts probe_sandbox(const std::filesystem::path& runtime);

// Imports the package that `archive` holds. Throws Error when the archive cannot be read, the
// runtime or the sandbox cannot be had, or the sandbox cannot be made; host::Interrupted at a
// stop signal (the sandbox ended first).
TryReport try_archive(const std::filesystem::path& archive, const Limits& limits);

}  // namespace kpa::tryout
