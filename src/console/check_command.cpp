#include <QJsonDocument>
#include <QJsonObject>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "bundle/bundle_plan.h"
#include "bundle/frontend.h"
#include "bundle/outcome.h"
#include "bundle/package_check.h"
#include "bundle/package_review.h"
#include "bundle/run.h"
#include "bundle/run_compiler.h"
#include "console/command_handlers.h"
#include "console/command_result.h"
#include "console/problem_output.h"
#include "console/terminal_text.h"
#include "host/host.h"
#include "host/interrupt.h"
#include "texts/texts.h"

namespace kpa::console {

using bundle::Outcome;
using bundle::RunEnd;

Result check_command(const Invocation& invocation, const std::filesystem::path& folder) {
    bundle::CheckReport report;
    try {
        // So that a stop ends the compiles and removes the scratch copies.
        const host::StopSignals stop_signals;
        // Its server ends with the check, however it ends.
        bundle::RunCompiler own(bundle::real_package_folder(folder), invocation.jobs, std::nullopt,
                                invocation.cache);
        const bundle::Inspection inspection = bundle::inspect_package(folder);
        report = bundle::check_inspected_package(inspection, own.compiler());
        own.record(inspection.plan);
        host::stop_if_signalled();
    } catch (const host::Interrupted& stop) {
        say_line(std::string(interrupted_text));
        Outcome interrupted{RunEnd::interrupted, {}, {}, stop.signal_number()};
        return failed(failure_of(interrupted, folder, {}), 128 + stop.signal_number());
    }
    const bool failing =
        !report.errors.empty() || (!invocation.allow_secrets && !report.secrets.empty()) ||
        (invocation.strict && (!report.warnings.empty() || !report.secrets.empty()));
    Result result{failing ? exit_problem : exit_done, {}, {}};
    if (invocation.json) {
        result.output = json_text(QJsonDocument(QJsonObject{
            {"errors", json_problems(report.errors)},
            {"secrets", json_problems(report.secrets)},
            {"warnings", json_problems(report.warnings)},
            {"notes", json_problems(report.notes)},
        }));
        return result;
    }
    bool needs_help = false;
    for (const bundle::Problem& problem : report.errors) {
        std::cerr << "kpa-bundler: error: " << terminal_text(describe(problem)) << "\n";
        needs_help = needs_help || !problem.help.empty();
    }
    for (const bundle::Problem& problem : report.secrets) {
        std::cerr << "kpa-bundler: " << (invocation.allow_secrets ? "warning: " : "error: ")
                  << terminal_text(describe(problem)) << "\n";
    }
    for (const bundle::Problem& problem : report.warnings) {
        std::cerr << "kpa-bundler: warning: " << terminal_text(describe(problem)) << "\n";
    }
    for (const bundle::Problem& problem : report.notes) {
        std::cerr << "kpa-bundler: note: " << terminal_text(describe(problem)) << "\n";
    }
    if (needs_help) {
        std::cerr << "kpa-bundler: " << texts::see_documentation << bundle::manifest_help_url()
                  << "\n";
    }
    std::cerr.flush();
    const auto count = [](std::size_t n, const std::string& word) {
        return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
    };
    result.output =
        bundle::package_file_name(folder) + ": " +
        (report.errors.empty() && report.secrets.empty() && report.warnings.empty()
             ? std::string("no problems")
             : count(report.errors.size(), "error") + ", " +
                   (report.secrets.empty() ? std::string()
                                           : count(report.secrets.size(), "secret") + ", ") +
                   count(report.warnings.size(), "warning")) +
        (report.notes.empty() ? "" : ", " + count(report.notes.size(), "note")) + "\n";
    return result;
}

}  // namespace kpa::console
