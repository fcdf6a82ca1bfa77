#pragma once

#include <QJsonObject>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bundle/package_review.h"
#include "host/error.h"

// What the command line asks for.
namespace kpa::console {

enum class Command { help, version, bundle, check, list, restore, try_package, init, diff };

struct Invocation {
    Command command = Command::help;
    std::filesystem::path folder;  // the first operand: a package folder, or an archive
    std::filesystem::path second;  // diff's second archive
    std::optional<std::filesystem::path> output;  // bundle's -o
    bool json = false;
    bool verbose = false;  // bundle's --verbose: the archive writer's lines on the standard error
    bool strict = false;
    bool allow_secrets = false;
    bool trust = false;  // restore's --trust
    bool yes = false;    // restore's --yes: apply a trusted journal without asking
    // A host fact, not an option: whether a question on the standard input can be answered.
    bool input_is_terminal = false;
    unsigned jobs = 0;  // --jobs: sources compiled at once by bundle and check; 0 when not given
    bool cache = true;  // off with --no-cache: bundle and check compile every source
    unsigned time_limit = 0;  // try's --time-limit, in seconds; 0 when not given
};

// What a command leaves for the standard output, and its exit status; when it failed, what it
// told on the standard error, for --json.
struct Result {
    int exit_code = 1;
    std::string output;
    std::optional<bundle::Problem> failure;
    // What the inspection found, beside the failure in its JSON object.
    QJsonObject problems = {};
};

// What a command takes besides its options.
enum class Operands {
    package,             // a package folder that exists, checked and made absolute
    package_or_archive,  // the same, or an archive, which archive_handler gets as given
    archive_or_folder,   // an archive or a folder, as given
    new_package,         // a folder that need not exist yet, as given
    two_archives,        // two archives, as given
};

// One command of the command line: its name, the options it takes (names from the option
// table, in the order its synopsis shows them), its help line, and its handler, which gets the
// package folder checked and made absolute (or the operand as given, for commands that take no
// existing package). Adding a command adds a row and its handler.
struct CommandRow {
    Command command;
    std::string_view name;
    std::vector<std::string_view> options;
    std::string_view help;
    Result (*handler)(const Invocation& invocation, const std::filesystem::path& folder);
    Operands operands = Operands::package;
    Result (*archive_handler)(const Invocation& invocation) = nullptr;
};

// A command line that cannot be run; the message is the one-line reason.
class UsageError : public host::Error {
public:
    using host::Error::Error;
};

// `arguments` are those after the program's name, read against the rows of `commands`. Throws
// UsageError.
Invocation parse_arguments(const std::vector<std::filesystem::path>& arguments,
                           std::span<const CommandRow> commands);

// The one-line usage that follows a usage error.
std::string usage_text(std::span<const CommandRow> commands);

// --help: the usage, then the commands and options, one line each.
std::string help_text(std::span<const CommandRow> commands);

}  // namespace kpa::console
