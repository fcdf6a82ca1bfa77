#include "bundle/run.h"

#include <exception>
#include <iostream>
#include <optional>
#include <system_error>

#include "bundle/build_bundle.h"
#include "bundle/inspection.h"
#include "bundle/save_path.h"
#include "host/error.h"
#include "host/host.h"
#include "host/interrupt.h"
#include "host/paths.h"
#include "journal/journal.h"
#include "texts/texts.h"

namespace kpa::bundle {

namespace fs = std::filesystem;

namespace {

// The start-up checks, then the build phase.
Outcome run(Frontend& frontend) {
    frontend.start();

    const fs::path chosen = frontend.choose_folder(std::string(texts::choose_folder_title));
    host::stop_if_signalled();
    if (chosen.empty()) {
        return told(frontend, {RunEnd::no_folder_selected, {}, {}});
    }
    const fs::path folder_path = real_package_folder(chosen);

    // Held to the end of the run: one run per folder. A folder that cannot be locked (one that is
    // not there, say) still gets the checks' own words; only the build phase needs the lock.
    std::error_code ignored;
    const bool is_folder = fs::is_directory(folder_path, ignored);
    std::optional<host::FolderLock> lock;
    if (is_folder) {
        lock.emplace(folder_path);
        if (lock->held_elsewhere()) {
            return told(frontend, {RunEnd::refused, std::string(texts::folder_busy), {}});
        }
    }
    if (lock && lock->held()) {
        const journal::RecoveryReport recovery = journal::recover_folder(folder_path);
        if (recovery.had_journal) {
            tell_recovered(frontend, recovery.summary());
            host::stop_if_signalled();
        }
    }

    Inspection inspection = inspect_package(folder_path);
    if (inspection.refusal) {
        frontend.show_package_errors(inspection.errors, inspection.secrets, inspection.warnings);
        return told(frontend, *inspection.refusal);
    }

    if (!lock || !lock->held()) {
        return told(frontend, {RunEnd::failed,
                               lock ? lock->failure() : "Cannot lock " + host::to_utf8(folder_path),
                               {}});
    }
    // Before anything is compiled: a script's save path that the run would refuse at the end.
    if (const fs::path given = frontend.given_save_path(); !given.empty()) {
        if (const SavePlace place = resolve_save_path(given, folder_path); place.path.empty()) {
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
    return build_bundle(frontend, inspection.plan, *inspection.manifest);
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

Outcome run_bundler(Frontend& frontend) {
    const host::StopSignals stop_signals;
    Outcome outcome;
    try {
        outcome = run(frontend);
    } catch (const host::Interrupted& stop) {
        outcome = {RunEnd::interrupted, {}, {}, stop.signal_number()};
    } catch (const std::exception& error) {
        outcome = report_uncaught(frontend, error.what());
    } catch (...) {
        outcome = report_uncaught(frontend, "Unexpected error");
    }
    // A signal that came while a notice was open closed it; the process still ends as signalled.
    if (const int number = host::stop_signal(); number != 0) {
        outcome = {RunEnd::interrupted, {}, {}, number};
    }
    return outcome;
}

}  // namespace kpa::bundle
