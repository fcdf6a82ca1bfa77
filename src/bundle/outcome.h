#pragma once

#include <filesystem>
#include <string>

#include "bundle/frontend.h"

// How a run ends, and the one place where that becomes what the user is told.
namespace kpa::bundle {

enum class RunEnd {
    no_folder_selected,
    missing_initialiser,
    missing_manifest,
    manifest_unreadable,  // detail: the loader's message
    manifest_invalid,     // detail: the validator's message
    refused,              // detail: why the folder cannot be bundled as it is (a warning)
    compile_failed,       // path: the source; detail: how the compiler ended and what it said
    no_save_path,
    bundled,          // path: the archive
    bundling_failed,  // detail: the archive writer's error
    failed,           // detail: the whole text of an error no stage reports on its own
};

struct Outcome {
    RunEnd end = RunEnd::failed;
    std::string detail;
    std::filesystem::path path;
};

// Whether the run wrote its archive.
inline bool succeeded(const Outcome& outcome) { return outcome.end == RunEnd::bundled; }

// Shows `outcome` to the user in its notice (or the manifest help) and waits for it to be closed.
void tell(Frontend& frontend, const Outcome& outcome);

// tell, then the outcome itself.
inline Outcome told(Frontend& frontend, Outcome outcome) {
    tell(frontend, outcome);
    return outcome;
}

}  // namespace kpa::bundle
