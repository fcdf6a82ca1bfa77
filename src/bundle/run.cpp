#include "bundle/run.h"

#include <exception>
#include <iostream>
#include <optional>
#include <system_error>

#include "bundle/build_bundle.h"
#include "bundle/package_review.h"
#include "bundle/run_compiler.h"
#include "bundle/save_path.h"
#include "host/error.h"
#include "host/host.h"
#include "host/interrupt.h"
#include "host/paths.h"
#include "texts/texts.h"

namespace kpa::bundle {

namespace fs = std::filesystem;

namespace {

// The start-up checks, then the build phase, with `given` or else the tool's own compiler.
Outcome run(Frontend& frontend, compiler::Compiler* given) {
    frontend.start();

    const fs::path chosen = frontend.choose_folder(std::string(texts::choose_folder_title));
    host::stop_if_signalled();
    if (chosen.empty()) {
        return told(frontend, {RunEnd::no_folder_selected, {}, {}});
    }
    const fs::path folder_path = real_package_folder(chosen);

    // The run's compiler, made now so that Node.js starts while the package is reviewed when the
    // compiles are likely to need it; its server ends with the run, however it ends. A compiler
    // that cannot be made here is made again below, where its error is told.
    std::optional<RunCompiler> own;
    if (given == nullptr) {
        try {
            own.emplace(folder_path, frontend.compile_jobs(), frontend.compile_time_limit(),
                        frontend.uses_compile_cache());
        } catch (const host::Error&) {
        }
    }

    // The run only reads the package: nothing to lock, and nothing of an earlier run to put back
    // (what an earlier version left is refused by the inspection, pointing to `restore`).
    Inspection inspection = inspect_package(folder_path);
    if (inspection.refusal) {
        frontend.show_package_errors(inspection.errors, inspection.secrets, inspection.warnings);
        return told(frontend, *inspection.refusal);
    }

    // Before anything is compiled: a script's save path that the run would refuse at the end.
    if (const fs::path given = frontend.given_save_path(); !given.empty()) {
        if (const SavePlace place =
                resolve_save_path(given, folder_path, frontend.makes_save_folders());
            place.path.empty()) {
            return told(frontend, {RunEnd::refused, place.refusal, {}});
        }
    }
    // Told before the archive exists, so that what should not ship can still be left out.
    // The user's own answer ends the run: it is not told back.
    if (const std::vector<Problem> warnings = warnings_before_bundling(inspection);
        !warnings.empty() || !inspection.secrets.empty()) {
        if (const std::optional<std::string> stop =
                frontend.show_package_warnings(inspection.secrets, warnings)) {
            host::stop_if_signalled();
            return {RunEnd::cancelled, *stop, {}};
        }
    }
    host::stop_if_signalled();
    if (given != nullptr) {
        return build_bundle(frontend, inspection.plan, *inspection.manifest, *given);
    }
    if (!own) {
        own.emplace(inspection.plan.folder_path, frontend.compile_jobs(),
                    frontend.compile_time_limit(), frontend.uses_compile_cache());
    }
    Outcome outcome =
        build_bundle(frontend, inspection.plan, *inspection.manifest, own->compiler());
    if (succeeded(outcome)) {
        own->record(inspection.plan);
    }
    return outcome;
}

// The last resort: the user hears of the failure even if the notice itself fails.
Outcome report_uncaught(Frontend& frontend, const std::string& description) {
    const Outcome outcome{RunEnd::failed, description, {}};
    try {
        tell(frontend, outcome);
    } catch (const std::exception& error) {
        std::cerr << description << "\n" << error.what() << "\n";
    } catch (...) {
        std::cerr << description << "\n";
    }
    return outcome;
}

}  // namespace

fs::path real_package_folder(const fs::path& chosen) {
    std::error_code error;
    const fs::path real = fs::canonical(chosen, error);
    return error ? host::comparable_path(chosen) : real;
}

namespace {

Outcome run_with(Frontend& frontend, compiler::Compiler* given) {
    const host::StopSignals stop_signals;
    Outcome outcome;
    try {
        outcome = run(frontend, given);
    } catch (const host::Interrupted& stop) {
        outcome = {RunEnd::interrupted, {}, {}, stop.signal_number()};
    } catch (const std::exception& error) {
        outcome = report_uncaught(frontend, error.what());
    } catch (...) {
        outcome = report_uncaught(frontend, "Unexpected error");
    }
    // A signal that came while a notice was open closed it; the process still ends as signalled,
    // unless the archive is in place by then: that run has done what it was asked to.
    if (const int number = host::stop_signal(); number != 0 && !succeeded(outcome)) {
        outcome = {RunEnd::interrupted, {}, {}, number};
    }
    return outcome;
}

}  // namespace

Outcome run_bundler(Frontend& frontend) { return run_with(frontend, nullptr); }

Outcome run_bundler(Frontend& frontend, compiler::Compiler& compiler) {
    return run_with(frontend, &compiler);
}

}  // namespace kpa::bundle
