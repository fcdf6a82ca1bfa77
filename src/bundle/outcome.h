#pragma once

#include <filesystem>
#include <string>

#include "bundle/frontend.h"
#include "bundle/problem.h"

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
    cancelled,        // the user's Cancel while the work went on
    interrupted,      // signal_number: a stop signal; nothing is told, the process exits 128 + it
    bundled,          // path: the archive
    bundling_failed,  // detail: the archive writer's error
    failed,           // detail: the whole text of an error no stage reports on its own
};

struct Outcome {
    RunEnd end = RunEnd::failed;
    std::string detail;
    std::filesystem::path path;
    int signal_number = 0;
    // The fault as the inspection or the compiler found it, with its file, line and column where
    // they are known; what the user is told is tell()'s.
    Problem problem = {};
};

// Whether the run wrote its archive.
inline bool succeeded(const Outcome& outcome) { return outcome.end == RunEnd::bundled; }

// The process's exit status after the run: 128 + the signal's number after a stop signal, as a
// shell reports a process the signal ended; 0 at every other end.
inline int exit_status(const Outcome& outcome) {
    return outcome.end == RunEnd::interrupted ? 128 + outcome.signal_number : 0;
}

// What a compile failure's description ("<compiler> ended with exit status 1:\n<its lines>", a
// note after them) says of the source: the lines and the note, without how the program ended;
// the whole description when it holds no lines.
std::string compiler_diagnostic(const std::string& description);

// Tells the user once that an interrupted earlier run was undone, and what was put back.
void tell_recovered(Frontend& frontend, const std::string& what_was_put_back);

// Shows `outcome` to the user in its notice (or the manifest help) and waits for it to be closed.
void tell(Frontend& frontend, const Outcome& outcome);

// tell, then the outcome itself.
inline Outcome told(Frontend& frontend, Outcome outcome) {
    tell(frontend, outcome);
    return outcome;
}

}  // namespace kpa::bundle
