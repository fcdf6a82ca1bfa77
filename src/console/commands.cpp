#include "console/commands.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "app/version.h"
#include "bundle/archive.h"
#include "bundle/journal.h"
#include "bundle/mpy_cross_compiler.h"
#include "bundle/outcome.h"
#include "bundle/package_review.h"
#include "bundle/run.h"
#include "bundle/texts.h"
#include "console/arguments.h"
#include "console/console_frontend.h"
#include "console/terminal_text.h"
#include "console/package_check.h"
#include "host/error.h"
#include "host/host.h"
#include "host/interrupt.h"
#include "host/paths.h"

namespace kpa::console {

namespace {

namespace fs = std::filesystem;
using bundle::Outcome;
using bundle::RunEnd;
using bundle::to_utf8;

constexpr int exit_done = 0;
constexpr int exit_problem = 1;
constexpr int exit_usage = 2;

Result failed(Problem failure, int exit_code = exit_problem) {
    return {exit_code, {}, std::move(failure)};
}

int command_exit_status(const Outcome& outcome) {
    switch (outcome.end) {
        case RunEnd::bundled:
            return exit_done;
        case RunEnd::interrupted:
            return 128 + outcome.signal_number;
        case RunEnd::no_folder_selected:
        case RunEnd::missing_initialiser:
        case RunEnd::missing_manifest:
        case RunEnd::manifest_unreadable:
        case RunEnd::manifest_invalid:
        case RunEnd::refused:
        case RunEnd::compile_failed:
        case RunEnd::no_save_path:
        case RunEnd::cancelled:
        case RunEnd::bundling_failed:
        case RunEnd::failed:
            return exit_problem;
    }
    return exit_problem;
}

std::string json_text(const QJsonDocument& document) {
    return document.toJson(QJsonDocument::Compact).toStdString() + "\n";
}

QString q(const std::string& text) { return QString::fromStdString(text); }

void say_line(const std::string& text) {
    std::cerr << "kpa-bundler: " << terminal_text(text) << "\n";
    std::cerr.flush();
}

void say_error(const std::string& text) { say_line("error: " + text); }

constexpr std::string_view interrupted_text = "interrupted; the package folder is as it was";

// Where `bundle` without -o writes: the working folder, unless that is the package folder or
// inside it, where the archive would become a file of the package; then beside the package.
fs::path default_archive_folder(const fs::path& working_folder, const fs::path& package) {
    const fs::path here = bundle::comparable_path(working_folder);
    return bundle::is_within(here, package) ? package.parent_path() : here;
}

// The package folder as every command takes it: where it really is (links resolved, so that every
// command names it alike and the run's lock and journal stay in one place), absolute and without
// a trailing separator, so that `.` is named after the folder it stands for. Otherwise the
// failure, told.
std::variant<fs::path, Problem> package_folder(const fs::path& given) {
    std::error_code error;
    const fs::path folder = bundle::real_package_folder(given);
    if (fs::is_directory(folder, error)) {
        return folder;
    }
    const bool exists = bundle::entry_exists(folder);
    const std::string message = to_utf8(given) + (exists ? ": not a folder" : ": no such folder");
    say_error(message);
    return Problem{message, {}, {}, {}, {}};
}

std::string sha256_of(const fs::path& path) {
    QFile file(bundle::to_qstring(path));
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file)) {
        throw bundle::Error("Cannot read the archive " + to_utf8(path) + ": " +
                            file.errorString().toStdString());
    }
    return hash.result().toHex().toStdString();
}

fs::path archive_path(const Invocation& invocation, const fs::path& folder,
                      const std::string& file_name) {
    const fs::path default_name =
        bundle::from_utf8(file_name + std::string(bundle::texts::archive_extension));
    if (!invocation.output) {
        return default_archive_folder(fs::current_path(), folder) / default_name;
    }
    const fs::path output = fs::absolute(*invocation.output);
    std::error_code error;
    return fs::is_directory(output, error) ? output / default_name : output;
}

// A number after `label` in `text` ("line 5"), if there is one.
std::optional<int> number_after(const std::string& text, const std::string& label) {
    const std::size_t at = text.find(label);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    std::size_t digits = at + label.size();
    int number = 0;
    bool any = false;
    for (; digits < text.size() && text[digits] >= '0' && text[digits] <= '9' && number < 100000000;
         ++digits) {
        number = number * 10 + (text[digits] - '0');
        any = true;
    }
    return any ? std::optional(number) : std::nullopt;
}

// What a run that did not bundle told, with the file of the package it concerns.
Problem failure_of(const Outcome& outcome, const fs::path& folder, const std::string& told) {
    Problem failure{told, {}, {}, {}, {}};
    const std::string manifest(bundle::texts::manifest_file);
    switch (outcome.end) {
        case RunEnd::compile_failed: {
            const fs::path source =
                outcome.path.is_relative() ? outcome.path : outcome.path.lexically_relative(folder);
            failure.path = to_utf8(source.generic_string());
            failure.line = number_after(outcome.detail, ", line ");
            // The whole of it, the compiler's lines too: a script reads only this.
            failure.message = std::string(bundle::texts::converting_failed) +
                              to_utf8(outcome.path) + ": " + outcome.detail;
            break;
        }
        case RunEnd::manifest_unreadable:
            failure.path = manifest;
            failure.line = number_after(outcome.detail, ": line ");
            failure.column = number_after(outcome.detail, ", column ");
            break;
        case RunEnd::missing_manifest:
        case RunEnd::manifest_invalid:
            failure.path = manifest;
            failure.help = bundle::manifest_help_url();
            break;
        case RunEnd::missing_initialiser:
            failure.path = std::string(bundle::texts::initialiser_file);
            break;
        case RunEnd::interrupted:
            failure.message = std::string(interrupted_text);
            break;
        default:
            break;
    }
    if (failure.message.empty()) {
        failure.message = outcome.detail;
    }
    return failure;
}

Result bundle_command(const Invocation& invocation, const fs::path& folder) {
    const std::string file_name = bundle::package_file_name(folder);
    ConsoleFrontend frontend(folder, archive_path(invocation, folder, file_name), std::cerr);
    frontend.set_compile_jobs(invocation.jobs);
    frontend.set_strict(invocation.strict);
    const Outcome outcome = bundle::run_bundler(frontend);
    Result result{command_exit_status(outcome), {}, {}};
    if (outcome.end == RunEnd::interrupted) {
        say_line(std::string(interrupted_text));
    }
    if (!bundle::succeeded(outcome)) {
        result.failure = failure_of(outcome, folder, frontend.first_problem());
        return result;
    }
    const fs::path archive = fs::absolute(outcome.path);
    const std::size_t entries = bundle::count_archive_entries(archive);
    const std::uintmax_t size = fs::file_size(archive);
    const std::string sha256 = sha256_of(archive);
    if (invocation.json) {
        result.output = json_text(QJsonDocument(QJsonObject{
            {"archive", q(to_utf8(archive))},
            {"entries", static_cast<qint64>(entries)},
            {"size", static_cast<qint64>(size)},
            {"sha256", q(sha256)},
        }));
    } else {
        result.output = to_utf8(archive) + ": " + std::to_string(entries) +
                        (entries == 1 ? " entry, " : " entries, ") + std::to_string(size) +
                        " bytes, sha256 " + sha256 + "\n";
    }
    return result;
}

Result list_command(const Invocation& invocation, const fs::path& folder) {
    const bundle::Inspection inspection = bundle::inspect_package(folder);
    if (inspection.refusal) {
        ConsoleFrontend frontend(folder, {}, std::cerr);
        bundle::tell(frontend, *inspection.refusal);
        return failed(failure_of(*inspection.refusal, folder, frontend.first_problem()));
    }
    Result result{exit_done, {}, {}};
    QJsonArray array;
    for (const bundle::PlanEntry& entry : inspection.plan.entries) {
        if (!entry.shipped) {
            continue;
        }
        if (invocation.json) {
            array.append(
                QJsonObject{{"name", q(entry.name)},
                            {"source", q(entry.source)},
                            {"size", static_cast<qint64>(entry.source_size)},
                            {"generated", entry.action == bundle::EntryAction::generated}});
        } else {
            result.output += entry.name + "\n";
        }
    }
    if (invocation.json) {
        result.output = json_text(QJsonDocument(array));
    }
    return result;
}

// "manifest.yml:3:7: message", continuation lines indented.
std::string describe(const Problem& problem) {
    std::string text = problem.path;
    if (problem.line) {
        text += ":" + std::to_string(*problem.line);
        if (problem.column) {
            text += ":" + std::to_string(*problem.column);
        }
    }
    if (!text.empty()) {
        text += ": ";
    }
    for (const char c : problem.message) {
        text += c;
        if (c == '\n') {
            text += "  ";
        }
    }
    return text;
}

QJsonObject json_problem(const Problem& problem) {
    QJsonObject item{{"message", q(problem.message)}};
    if (!problem.path.empty()) {
        item["path"] = q(problem.path);
    }
    if (problem.line) {
        item["line"] = *problem.line;
    }
    if (problem.column) {
        item["column"] = *problem.column;
    }
    if (!problem.help.empty()) {
        item["help"] = q(problem.help);
    }
    return item;
}

QJsonArray json_problems(const std::vector<Problem>& problems) {
    QJsonArray array;
    for (const Problem& problem : problems) {
        array.append(json_problem(problem));
    }
    return array;
}

// The one JSON object of a command that failed: check's own form, else {"error": {...}}.
std::string json_failure(Command command, const Problem& failure) {
    if (command == Command::check) {
        return json_text(QJsonDocument(QJsonObject{
            {"errors", QJsonArray{json_problem(failure)}},
            {"warnings", QJsonArray{}},
        }));
    }
    return json_text(QJsonDocument(QJsonObject{{"error", json_problem(failure)}}));
}

Result check_command(const Invocation& invocation, const fs::path& folder) {
    CheckReport report;
    try {
        // So that a stop ends the compiles and removes the scratch copies.
        const bundle::StopSignals stop_signals;
        bundle::MpyCrossCompiler compiler(bundle::compile_jobs(invocation.jobs));
        report = check_package(folder, compiler);
        bundle::stop_if_signalled();
    } catch (const bundle::Interrupted& stop) {
        say_line(std::string(interrupted_text));
        Outcome interrupted{RunEnd::interrupted, {}, {}, stop.signal_number()};
        return failed(failure_of(interrupted, folder, {}), 128 + stop.signal_number());
    }
    const bool failing = !report.errors.empty() || (invocation.strict && !report.warnings.empty());
    Result result{failing ? exit_problem : exit_done, {}, {}};
    if (invocation.json) {
        result.output = json_text(QJsonDocument(QJsonObject{
            {"errors", json_problems(report.errors)},
            {"warnings", json_problems(report.warnings)},
            {"notes", json_problems(report.notes)},
        }));
        return result;
    }
    bool needs_help = false;
    for (const Problem& problem : report.errors) {
        std::cerr << "kpa-bundler: error: " << terminal_text(describe(problem)) << "\n";
        needs_help = needs_help || !problem.help.empty();
    }
    for (const Problem& problem : report.warnings) {
        std::cerr << "kpa-bundler: warning: " << terminal_text(describe(problem)) << "\n";
    }
    for (const Problem& problem : report.notes) {
        std::cerr << "kpa-bundler: note: " << terminal_text(describe(problem)) << "\n";
    }
    if (needs_help) {
        std::cerr << "kpa-bundler: " << bundle::texts::see_documentation
                  << bundle::manifest_help_url() << "\n";
    }
    std::cerr.flush();
    const auto count = [](std::size_t n, const std::string& word) {
        return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
    };
    result.output = bundle::package_file_name(folder) + ": " +
                    (report.errors.empty() && report.warnings.empty()
                         ? std::string("no problems")
                         : count(report.errors.size(), "error") + ", " +
                               count(report.warnings.size(), "warning")) +
                    (report.notes.empty() ? "" : ", " + count(report.notes.size(), "note")) + "\n";
    return result;
}

void say_warning(const std::string& text) {
    std::cerr << "kpa-bundler: warning: " << terminal_text(text) << "\n";
    std::cerr.flush();
}

Result restore_command(const Invocation& invocation, const fs::path& folder) {
    const bundle::RecoveryReport report = bundle::lock_and_recover_folder(
        folder,
        invocation.trust ? bundle::JournalTrust::unsigned_allowed
                         : bundle::JournalTrust::signed_only,
        [&folder](const std::string& steps) {
            say_warning("applying the run journal in " + to_utf8(folder) +
                        " without checking who wrote it: it will " + steps);
        });
    return {exit_done, to_utf8(folder) + ": " + report.summary() + "\n", {}};
}

// The commands, one row each: name, options, help line, handler.
const std::vector<CommandRow> command_table = {
    {Command::bundle,
     "bundle",
     {"-o", "--json", "--strict", "--jobs"},
     "write the package's archive and print its summary",
     bundle_command},
    {Command::check,
     "check",
     {"--json", "--strict", "--jobs"},
     "report every problem of the package; change nothing",
     check_command},
    {Command::list,
     "list",
     {"--json"},
     "print the archive's entries in order; compile nothing",
     list_command},
    {Command::restore,
     "restore",
     {"--trust"},
     "put back a folder that an interrupted run left changed",
     restore_command},
};

Result run(const Invocation& invocation) {
    const auto given = package_folder(invocation.folder);
    if (const auto* failure = std::get_if<Problem>(&given)) {
        return failed(*failure);
    }
    const fs::path& folder = std::get<fs::path>(given);
    for (const CommandRow& row : command_table) {
        if (row.command == invocation.command) {
            return row.handler(invocation, folder);
        }
    }
    return {exit_usage, {}, {}};
}

// Whether the command line asks for JSON, read before it is understood: a usage error answers in
// JSON too.
bool asks_for_json(const std::vector<fs::path>& arguments) {
    for (const fs::path& argument : arguments) {
        if (argument == "--") {
            return false;
        }
        if (argument == "--json") {
            return true;
        }
    }
    return false;
}

// The command the arguments name, as far as it can be told, so that a failure takes its form.
Command named_command(const std::vector<fs::path>& arguments) {
    return !arguments.empty() && arguments.front() == "check" ? Command::check : Command::bundle;
}

}  // namespace

int run_command_line(int argc, char** argv) {
    // Not a QGuiApplication: the command line needs no window system.
    const QCoreApplication application(argc, argv);
    const std::vector<fs::path> arguments = bundle::program_arguments(argc, argv);
    Invocation invocation;
    try {
        invocation = parse_arguments(arguments, command_table);
    } catch (const UsageError& error) {
        std::cerr << "kpa-bundler: " << terminal_text(error.what()) << "\n"
                  << usage_text(command_table);
        if (asks_for_json(arguments)) {
            std::cout << json_failure(named_command(arguments),
                                      Problem{error.what(), {}, {}, {}, {}});
            std::cout.flush();
        }
        return exit_usage;
    }
    if (invocation.command == Command::help) {
        std::cout << help_text(command_table);
        return exit_done;
    }
    if (invocation.command == Command::version) {
        std::cout << app::version_text();
        return exit_done;
    }
    Result result;
    try {
        try {
            result = run(invocation);
        } catch (const std::exception& error) {
            say_error(error.what());
            result = failed(Problem{error.what(), {}, {}, {}, {}});
        }
    } catch (const std::exception& error) {
        say_error(error.what());
        result = failed(Problem{error.what(), {}, {}, {}, {}});
    }
    if (invocation.json && result.failure) {
        result.output = json_failure(invocation.command, *result.failure);
    }
    // JSON escapes what it holds.
    std::cout << (invocation.json ? result.output : terminal_text(result.output));
    std::cout.flush();
    return std::cout ? result.exit_code : exit_problem;
}

}  // namespace kpa::console
