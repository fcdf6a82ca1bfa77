/*
 * Runs the bundler on one package folder and turns its outcome into the Result that the console
 * prints. bundle_command settles the archive's path, passes the options to a ConsoleFrontend and
 * hands that to run_bundler; the frontend must be set up before the run, and its lists of problems
 * are read after it. A failed run returns those lists with the failure, while a successful one is
 * described by reading the archive back from the disk.
 */
#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>

#include "archive/archive.h"
#include "bundle/bundle_plan.h"
#include "bundle/outcome.h"
#include "bundle/run.h"
#include "console/command_handlers.h"
#include "console/command_result.h"
#include "console/console_frontend.h"
#include "console/problem_output.h"
#include "host/error.h"
#include "host/host.h"
#include "host/paths.h"
#include "texts/texts.h"

namespace kpa::console {

namespace {

namespace fs = std::filesystem;
using bundle::Outcome;
using bundle::RunEnd;

// Where `bundle` without -o writes: the working folder, unless that is the package folder or
// inside it, where the archive would become a file of the package; then beside the package.
fs::path default_archive_folder(const fs::path& working_folder, const fs::path& package) {
    // With the package /work/clock, a run from /work/clock/src writes to /work, and a run from
    // /work writes there too.
    const fs::path here = host::comparable_path(working_folder);
    return host::is_within(here, package) ? package.parent_path() : here;
}

std::string sha256_of(const fs::path& path) {
    QFile file(host::to_qstring(path));
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // addData reads the file to its end and is reached only if the file opened, so a failure of
    // either ends in the same error. The digest comes back as 64 lower-case hexadecimal digits.
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file)) {
        throw host::Error("Cannot read the archive " + host::to_utf8(path) + ": " +
                          file.errorString().toStdString());
    }
    return hash.result().toHex().toStdString();
}

fs::path archive_path(const Invocation& invocation, const fs::path& folder,
                      const std::string& file_name) {
    const fs::path default_name =
        host::from_utf8(file_name + std::string(texts::archive_extension));
    if (!invocation.output) {
        return default_archive_folder(fs::current_path(), folder) / default_name;
    }
    const fs::path output = fs::absolute(*invocation.output);
    // With an error code, is_directory returns false instead of throwing when the path cannot be
    // examined. So "-o out" gives a file inside `out` if that folder exists, and otherwise a file
    // named `out`.
    std::error_code error;
    return fs::is_directory(output, error) ? output / default_name : output;
}

}  // namespace

Result bundle_command(const Invocation& invocation, const std::filesystem::path& folder) {
    const std::string file_name = bundle::package_file_name(folder);
    // The frontend gets the standard error, which leaves the standard output to the Result's text.
    ConsoleFrontend frontend(folder, archive_path(invocation, folder, file_name), std::cerr,
                             host::standard_error_is_terminal());
    frontend.set_verbose(invocation.verbose);
    // 0 stands for no --jobs, and is passed on as it is.
    frontend.set_compile_jobs(invocation.jobs);
    frontend.set_compile_cache(invocation.cache);
    frontend.set_strict(invocation.strict);
    frontend.set_allow_secrets(invocation.allow_secrets);
    const Outcome outcome = bundle::run_bundler(frontend);
    // The exit status is fixed here for success and failure alike; the output and the failure
    // start empty.
    Result result{command_exit_status(outcome), {}, {}};
    // Only adds a line: the Result is still filled in below.
    if (outcome.end == RunEnd::interrupted) {
        say_line(std::string(interrupted_text));
    }
    // What the inspection found, as `check --json` lists it.
    const QJsonObject problems{{"errors", json_problems(frontend.errors())},
                               {"secrets", json_problems(frontend.secrets())},
                               {"warnings", json_problems(frontend.warnings())},
                               {"notes", json_problems(frontend.notes())}};
    // Returns before outcome.path is used, so only a successful run has its archive opened and
    // measured.
    if (!bundle::succeeded(outcome)) {
        result.failure = failure_of(outcome, folder, frontend.first_problem());
        result.problems = problems;
        return result;
    }
    const fs::path archive = fs::absolute(outcome.path);
    // Taken from the finished file. file_size and sha256_of throw if it cannot be read, so the
    // command can still end in an exception after a successful run.
    const std::size_t entries = archive::count_archive_entries(archive);
    const std::uintmax_t size = fs::file_size(archive);
    const std::string sha256 = sha256_of(archive);
    if (invocation.json) {
        // The casts pick the qint64 constructor of QJsonValue, which has none for these unsigned
        // types.
        QJsonObject summary{
            {"archive", json_string(host::to_utf8(archive))},
            {"entries", static_cast<qint64>(entries)},
            {"size", static_cast<qint64>(size)},
            {"sha256", json_string(sha256)},
        };
        // The four lists join the same object; their keys differ from those above, so nothing is
        // overwritten.
        for (auto each = problems.begin(); each != problems.end(); ++each) {
            summary[each.key()] = each.value();
        }
        result.output = json_text(QJsonDocument(summary));
    } else {
        result.output = host::to_utf8(archive) + ": " + std::to_string(entries) +
                        (entries == 1 ? " entry, " : " entries, ") + std::to_string(size) +
                        " bytes, sha256 " + sha256 + "\n";
    }
    return result;
}

}  // namespace kpa::console
