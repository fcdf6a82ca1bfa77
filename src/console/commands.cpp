#include "console/commands.h"

#include <QCoreApplication>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "bundle/problem.h"
#include "bundle/run.h"
#include "console/archive_commands.h"
#include "console/arguments.h"
#include "console/command_handlers.h"
#include "console/command_result.h"
#include "console/diff_command.h"
#include "console/init_command.h"
#include "console/problem_output.h"
#include "console/terminal_text.h"
#include "host/host.h"
#include "host/paths.h"
#include "version/version.h"

namespace kpa::console {

namespace {

namespace fs = std::filesystem;

// The package folder as every command takes it: where it really is (links resolved, so that every
// command names it alike and the run's lock and journal stay in one place), absolute and without
// a trailing separator, so that `.` is named after the folder it stands for. Otherwise the
// failure, told.
std::variant<fs::path, bundle::Problem> package_folder(const fs::path& given) {
    std::error_code error;
    const fs::path folder = bundle::real_package_folder(given);
    if (fs::is_directory(folder, error)) {
        return folder;
    }
    const bool exists = host::entry_exists(folder);
    const std::string message =
        host::to_utf8(given) + (exists ? ": not a folder" : ": no such folder");
    say_error(message);
    return bundle::Problem{message, {}, {}, {}, {}};
}

// The commands, one row each: name, options, help line, handler, and what they take.
const std::vector<CommandRow> command_table = {
    {Command::bundle,
     "bundle",
     {"-o", "--json", "--verbose", "--strict", "--allow-secrets", "--jobs", "--no-cache"},
     "write the package's archive and print its summary",
     bundle_command},
    {Command::check,
     "check",
     {"--json", "--strict", "--allow-secrets", "--jobs", "--no-cache"},
     "report every problem of the package, or of an archive; change nothing",
     check_command,
     Operands::package_or_archive,
     check_archive_command},
    {Command::list,
     "list",
     {"--json"},
     "print the archive's entries in order (of a package: compile nothing)",
     list_command,
     Operands::package_or_archive,
     list_archive_command},
    {Command::diff,
     "diff",
     {"--json"},
     "show the entries and manifest constants that differ between two archives",
     diff_command,
     Operands::two_archives},
    {Command::init,
     "init",
     {},
     "make a package that bundles as it stands: __init__.py and a commented manifest.yml",
     init_command,
     Operands::new_package},
    {Command::restore,
     "restore",
     {"--trust", "--yes"},
     "put back a folder that an interrupted run left changed",
     restore_command},
    {Command::try_package,
     "try",
     {"--json", "--time-limit"},
     "import the package on MicroPython in a sandbox; a FOLDER is bundled first",
     try_command,
     Operands::archive_or_folder},
};

Result run(const Invocation& invocation) {
    for (const CommandRow& row : command_table) {
        if (row.command != invocation.command) {
            continue;
        }
        if (row.archive_handler != nullptr && names_archive(invocation.folder)) {
            return row.archive_handler(invocation);
        }
        if (row.operands == Operands::new_package || row.operands == Operands::two_archives ||
            row.operands == Operands::archive_or_folder) {
            return row.handler(invocation, invocation.folder);
        }
        const auto given = package_folder(invocation.folder);
        if (const auto* failure = std::get_if<bundle::Problem>(&given)) {
            return failed(*failure);
        }
        return row.handler(invocation, std::get<fs::path>(given));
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
    const std::vector<fs::path> arguments = host::program_arguments(argc, argv);
    Invocation invocation;
    try {
        invocation = parse_arguments(arguments, command_table);
    } catch (const UsageError& error) {
        std::cerr << "kpa-bundler: error: " << terminal_text(error.what()) << "\n"
                  << usage_text(command_table);
        if (asks_for_json(arguments)) {
            std::cout << json_failure(named_command(arguments),
                                      bundle::Problem{error.what(), {}, {}, {}, {}});
            std::cout.flush();
        }
        return exit_usage;
    }
    invocation.input_is_terminal = host::input_is_terminal();
    if (invocation.command == Command::help) {
        std::cout << help_text(command_table);
        return exit_done;
    }
    if (invocation.command == Command::version) {
        std::cout << version::version_text();
        return exit_done;
    }
    // A bundle's archive, once in place, is the run's success: a stop signal from then on must
    // not end the process before its summary line is out (the run itself answers one before).
    std::optional<host::StopSignals> held_for_the_summary;
    if (invocation.command == Command::bundle) {
        held_for_the_summary.emplace();
    }
    Result result;
    try {
        try {
            result = run(invocation);
        } catch (const std::exception& error) {
            say_error(error.what());
            result = failed(bundle::Problem{error.what(), {}, {}, {}, {}});
        }
    } catch (const std::exception& error) {
        say_error(error.what());
        result = failed(bundle::Problem{error.what(), {}, {}, {}, {}});
    }
    if (invocation.json && result.failure) {
        result.output = json_failure(invocation.command, *result.failure, result.problems);
    }
    // JSON escapes what it holds.
    std::cout << (invocation.json ? result.output : terminal_text(result.output));
    std::cout.flush();
    return std::cout ? result.exit_code : exit_problem;
}

}  // namespace kpa::console
