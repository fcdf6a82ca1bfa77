/*
 * Turns the words after the program's name into an Invocation, and builds the usage and help texts
 * from the same tables. parse_arguments reads the words from left to right against two tables: the
 * command rows its caller passes, and the options table here, whose rows each hold a setter that
 * writes one field of the Invocation. A bad command line ends in refuse, which throws UsageError,
 * so the caller gets no half-filled Invocation. For an unknown word, the edit distance to the
 * known names decides whether the message suggests one.
 */
#include "console/arguments.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "console/manifest_template.h"
#include "host/paths.h"

namespace kpa::console {

namespace {

// An option: its name, the name of its value (empty for a flag), its help line, and what it sets.
struct OptionRow {
    // Spelled as typed, dashes included, and compared whole: "--jobs=4" matches no row and is
    // refused as unknown.
    std::string_view name;
    // When not empty, parse_arguments takes the next argument as the value. The name "OUT" also
    // picks the message for a missing value; any other name gets "needs a number".
    std::string_view value;
    std::string_view help;
    // A plain function pointer, so the table's lambdas cannot capture. A flag's setter is handed
    // an empty path.
    void (*set)(Invocation& invocation, const std::filesystem::path& value);
};

// Declared ahead because setters in the table call them, while their bodies need refuse and the
// limits further down.
unsigned jobs_value(const std::string& option, const std::string& text);
unsigned seconds_value(const std::string& option, const std::string& text);

// help_text prints the rows in this order. The table is never changed, so the pointers find_option
// returns into it stay valid.
const std::vector<OptionRow> options = {
    {"--trust", "",
     "restore: apply a journal this user's key cannot check (a lost key, another machine)",
     [](Invocation& invocation, const std::filesystem::path&) { invocation.trust = true; }},
    {"--yes", "",
     "restore: with --trust, apply the journal without asking (needed where the standard input is "
     "not a terminal)",
     [](Invocation& invocation, const std::filesystem::path&) { invocation.yes = true; }},
    {"-o", "OUT",
     "bundle: the archive (default ./NAME.kpa, beside the package when run inside it; an existing "
     "folder: OUT/NAME.kpa)",
     [](Invocation& invocation, const std::filesystem::path& value) { invocation.output = value; }},
    {"--json", "", "print the result as one JSON value",
     [](Invocation& invocation, const std::filesystem::path&) { invocation.json = true; }},
    {"--verbose", "",
     "bundle: say each file as it is saved (default: a progress line on a terminal)",
     [](Invocation& invocation, const std::filesystem::path&) { invocation.verbose = true; }},
    {"--strict", "", "check, bundle: warnings fail them too",
     [](Invocation& invocation, const std::filesystem::path&) { invocation.strict = true; }},
    {"--allow-secrets", "", "check, bundle: files that look like secrets are meant to ship",
     [](Invocation& invocation, const std::filesystem::path&) { invocation.allow_secrets = true; }},
    {"--jobs", "N",
     "bundle, check: compile N sources at once (default: one per processor, up to 8; 1: one at "
     "a time)",
     [](Invocation& invocation, const std::filesystem::path& value) {
         // A bad number throws from inside the setter and so ends parse_arguments as well.
         invocation.jobs = jobs_value("--jobs", host::to_utf8(value));
     }},
    {"--no-cache", "",
     "bundle, check: compile every source, neither reading nor writing the compile cache",
     [](Invocation& invocation, const std::filesystem::path&) { invocation.cache = false; }},
    {"--time-limit", "S", "try: end the package's import after S seconds (default 10)",
     [](Invocation& invocation, const std::filesystem::path& value) {
         invocation.time_limit = seconds_value("--time-limit", host::to_utf8(value));
     }},
};

const OptionRow* find_option(std::string_view name) {
    const auto found = std::find_if(options.begin(), options.end(),
                                    [name](const OptionRow& row) { return row.name == name; });
    return found == options.end() ? nullptr : &*found;
}

// The result points into the caller's rows and must not outlive them; nullptr when no name matches
// exactly.
const CommandRow* find_command(std::span<const CommandRow> commands, std::string_view name) {
    const auto found = std::find_if(commands.begin(), commands.end(),
                                    [name](const CommandRow& row) { return row.name == name; });
    return found == commands.end() ? nullptr : &*found;
}

// The operand as the synopsis shows it. package and new_package share the default, and so would a
// new enumerator without a case of its own, here and in operands_wanted.
std::string operand_names(Operands operands) {
    switch (operands) {
        case Operands::package_or_archive:
            return "FOLDER|ARCHIVE.kpa";
        case Operands::archive_or_folder:
            return "ARCHIVE|FOLDER";
        case Operands::two_archives:
            return "A.kpa B.kpa";
        default:
            return "FOLDER";
    }
}

// What a command lacks when it is given too few operands.
std::string operands_wanted(Operands operands) {
    switch (operands) {
        case Operands::package_or_archive:
            return "a FOLDER or an ARCHIVE.kpa";
        case Operands::archive_or_folder:
            return "an ARCHIVE or a FOLDER";
        case Operands::two_archives:
            return "two archives, A.kpa B.kpa";
        default:
            return "a FOLDER";
    }
}

// "bundle FOLDER [-o OUT] [--json] [--jobs N]"
std::string synopsis(const CommandRow& row) {
    std::string text = std::string(row.name) + " " + operand_names(row.operands);
    for (const std::string_view name : row.options) {
        // A name in a command's row that the options table lacks is shown bare, hence the test for
        // nullptr.
        const OptionRow* option = find_option(name);
        text +=
            " [" + std::string(name) +
            (option == nullptr || option->value.empty() ? "" : " " + std::string(option->value)) +
            "]";
    }
    return text;
}

// "  TERM  help", the help lines lined up; a term too long for its column gets a line of its own.
std::string help_line(const std::string& term, std::string_view help) {
    constexpr std::size_t column = 36;
    std::string line = "  " + term;
    // The help starts at column 36, with at least two spaces before it. "--jobs N" makes a line of
    // 10 characters and gets 26 spaces; a term of 32 characters just fits, and one of 33 pushes
    // its help to the next line.
    if (line.size() + 2 > column) {
        line += "\n";
        line += std::string(column, ' ');
    } else {
        line += std::string(column - line.size(), ' ');
    }
    return line + std::string(help) + "\n";
}

// Throws in every case; [[noreturn]] lets callers such as parse_arguments go on to use a pointer
// they have just tested, with no return after the refusal.
[[noreturn]] void refuse(const std::string& reason) { throw UsageError(reason); }

// The edits (insertions, deletions, substitutions, swaps of neighbours) that turn `a` into `b`.
std::size_t edit_distance(const std::string& a, const std::string& b) {
    // d[i][j] is the number of edits that turn the first i characters of `a` into the first j of
    // `b`. The extra row and column stand for the empty beginning, filled in first because every
    // other cell builds on its neighbours above and to the left.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) {
        d[i][0] = i;
    }
    for (std::size_t j = 0; j <= b.size(); ++j) {
        d[0][j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // A swap of neighbours costs one edit where two substitutions would cost two: "bnudle"
            // is 1 away from "bundle". The tests on i and j come first, as they keep the indexes
            // from going below zero.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

// The command a mistyped word most likely meant (two edits at most), or nothing.
std::string nearest_command(std::span<const CommandRow> commands, const std::string& word) {
    // The distance table grows with the word's length, so a word of more than 32 characters gets
    // no suggestion and no table.
    if (word.size() > 32) {
        return {};
    }
    std::string best;
    // One more than the two edits allowed. As only a smaller distance replaces it, three edits
    // never match, and of two equally near names the earlier row wins.
    std::size_t best_distance = 3;
    for (const CommandRow& row : commands) {
        const std::string name(row.name);
        if (const std::size_t distance = edit_distance(word, name); distance < best_distance) {
            best = name;
            best_distance = distance;
        }
    }
    return best;
}

// The option a mistyped one most likely meant (two edits at most, dashes aside), among `names`.
std::string nearest_option(const std::vector<std::string_view>& names, const std::string& word) {
    if (word.size() > 32) {
        return {};
    }
    std::string best;
    std::size_t best_distance = 3;
    for (const std::string_view name : names) {
        // Both are compared with their dashes: "-json" is one edit from "--json".
        if (const std::size_t distance = edit_distance(word, std::string(name));
            distance < best_distance) {
            best = std::string(name);
            best_distance = distance;
        }
    }
    return best;
}

// Names to suggest from. --help and --version are added by hand, since parse_arguments handles
// them itself and they have no row.
std::vector<std::string_view> all_option_names() {
    std::vector<std::string_view> names;
    for (const OptionRow& option : options) {
        names.push_back(option.name);
    }
    names.push_back("--help");
    names.push_back("--version");
    return names;
}

[[noreturn]] void refuse_unknown_option(const std::string& text,
                                        const std::vector<std::string_view>& names) {
    const std::string near = nearest_option(names, text);
    refuse("unknown option " + text + (near.empty() ? "" : "; did you mean " + near + "?"));
}

// An option given before any command: which commands take it.
[[noreturn]] void refuse_without_command(const OptionRow& option,
                                         std::span<const CommandRow> commands) {
    // Collected from the rows, so the message follows the command table when a row gains or loses
    // the option.
    std::string takers;
    for (const CommandRow& row : commands) {
        if (std::find(row.options.begin(), row.options.end(), option.name) != row.options.end()) {
            takers += (takers.empty() ? "" : ", ") + std::string(row.name);
        }
    }
    refuse("the option " + std::string(option.name) + " goes after a command: " + takers +
           " (kpa-bundler COMMAND FOLDER " + std::string(option.name) + ")");
}

// As many as the compile server may answer at once.
constexpr unsigned most_jobs = 256;

unsigned jobs_value(const std::string& option, const std::string& text) {
    // Three digits at most keep std::stoul from throwing. Everything else becomes 0, which the
    // range test refuses: "007" gives 7, while "+4", "0" and "999" are refused. A typed 0 must not
    // pass, as 0 in the Invocation means that --jobs was not given.
    const bool digits = !text.empty() && text.size() <= 3 &&
                        text.find_first_not_of("0123456789") == std::string::npos;
    const unsigned value = digits ? static_cast<unsigned>(std::stoul(text)) : 0;
    if (value < 1 || value > most_jobs) {
        refuse(option + " needs a whole number from 1 to " + std::to_string(most_jobs) +
               ", not \"" + text + "\"");
    }
    return value;
}

// As long as a try may take.
constexpr unsigned most_seconds = 3600;

unsigned seconds_value(const std::string& option, const std::string& text) {
    // Works as jobs_value does, with room for the four digits of the limit: "3600" passes, "3601"
    // fails the range test and "10s" the digit test.
    const bool digits = !text.empty() && text.size() <= 4 &&
                        text.find_first_not_of("0123456789") == std::string::npos;
    const unsigned value = digits ? static_cast<unsigned>(std::stoul(text)) : 0;
    if (value < 1 || value > most_seconds) {
        refuse(option + " needs a whole number of seconds from 1 to " +
               std::to_string(most_seconds) + ", not \"" + text + "\"");
    }
    return value;
}

void refuse_option(const std::string& option, const CommandRow& command) {
    refuse("the option " + option + " does not apply to " + std::string(command.name));
}

}  // namespace

// Options and operands may be mixed after the command, and a repeated option overwrites the
// earlier value: "--jobs 2 --jobs 4" leaves 4. Options are judged as they are met, missing
// operands only after the loop, so a bad option is reported first.
Invocation parse_arguments(const std::vector<std::filesystem::path>& arguments,
                           std::span<const CommandRow> commands) {
    Invocation invocation;
    // Must come before arguments.front(), which is undefined on an empty vector.
    if (arguments.empty()) {
        refuse("no command given");
    }
    const std::string first = host::to_utf8(arguments.front());
    // A fresh Invocation already has Command::help. Whatever follows this word is not read.
    if (first == "-h" || first == "--help" || first == "help") {
        return invocation;
    }
    if (first == "--version") {
        invocation.command = Command::version;
        return invocation;
    }
    const CommandRow* command = find_command(commands, first);
    if (command == nullptr) {
        // No command begins the line. A known option gets the list of commands that take it; an
        // unknown one gets a suggestion from all the names.
        if (first.starts_with("-")) {
            if (const OptionRow* option = find_option(first)) {
                refuse_without_command(*option, commands);
            }
            refuse_unknown_option(first, all_option_names());
        }
        const std::string near = nearest_command(commands, first);
        refuse("unknown command " + first + (near.empty() ? "" : "; did you mean " + near + "?"));
    }
    invocation.command = command->command;

    const std::size_t wanted = command->operands == Operands::two_archives ? 2 : 1;
    std::vector<std::filesystem::path> operands;
    bool options_ended = false;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string text = host::to_utf8(arguments[i]);
        // A lone "-" counts as an operand, and so does every word after "--": "bundle -- -odd"
        // names the folder "-odd".
        const bool is_option = !options_ended && text.size() > 1 && text.front() == '-';
        if (!is_option) {
            if (operands.size() == wanted) {
                refuse("unexpected argument " + text + " (" + std::string(command->name) +
                       " takes " + operand_names(command->operands) + " only)");
            }
            // The path itself is kept; its UTF-8 text serves only for comparing and for messages.
            operands.push_back(arguments[i]);
            continue;
        }
        if (text == "--") {
            options_ended = true;
            continue;
        }
        // Drops the command and the options read so far, so "bundle --json --help" asks for help.
        // A mistake before it has already thrown.
        if (text == "-h" || text == "--help") {
            return Invocation{};
        }
        const OptionRow* option = find_option(text);
        if (option == nullptr) {
            // The command's own options are tried first, so that the suggestion fits the command;
            // only when none is near do all the names count.
            std::vector<std::string_view> names = command->options;
            names.push_back("--help");
            const std::string near = nearest_option(names, text);
            refuse_unknown_option(text, near.empty() ? all_option_names() : names);
        }
        // Tested before the value is read, so an option foreign to the command is reported as such
        // even when its value is missing.
        if (std::find(command->options.begin(), command->options.end(), option->name) ==
            command->options.end()) {
            refuse_option(text, *command);
        }
        std::filesystem::path value;
        if (!option->value.empty()) {
            if (i + 1 >= arguments.size() || arguments[i + 1].empty()) {
                refuse(text + (option->value == "OUT" ? " needs a file name" : " needs a number"));
            }
            // Taken whatever it looks like: "-o --json" names a file "--json". Moving i on keeps
            // the loop from reading the value again as an operand.
            value = arguments[++i];
        }
        option->set(invocation, value);
    }
    // An empty argument is too short to be an option, so the loop collected it as an operand; it
    // is refused here with its own message.
    for (const std::filesystem::path& operand : operands) {
        if (operand.empty()) {
            refuse(std::string(command->name) + " needs " + operands_wanted(command->operands) +
                   ", not an empty argument");
        }
    }
    if (operands.size() < wanted) {
        refuse(std::string(command->name) + " needs " + operands_wanted(command->operands));
    }
    // The loop refused any surplus and the test above any shortage, so exactly `wanted` operands
    // are present.
    invocation.folder = operands[0];
    if (wanted == 2) {
        invocation.second = operands[1];
    }
    return invocation;
}

std::string usage_text(std::span<const CommandRow> commands) {
    std::string names;
    for (const CommandRow& row : commands) {
        names += (names.empty() ? "" : "|") + std::string(row.name);
    }
    return "usage: kpa-bundler [" + names +
           "] FOLDER|ARCHIVE.kpa... [OPTIONS]  (kpa-bundler --help "
           "tells more)\n";
}

std::string help_text(std::span<const CommandRow> commands) {
    std::string text =
        "usage: kpa-bundler [COMMAND FOLDER [OPTIONS]]; without arguments, the desktop tool\n";
    for (const CommandRow& row : commands) {
        text += help_line(synopsis(row), row.help);
    }
    for (const OptionRow& option : options) {
        text += help_line(std::string(option.name) +
                              (option.value.empty() ? "" : " " + std::string(option.value)),
                          option.help);
    }
    // These two have no row in the options table, so their lines are written here.
    text += help_line("--help", "print this help");
    text += help_line("--version", "print the program's name and version");
    return text +
           "exit status: 0 done, 1 the package has a problem or the run failed, 2 wrong usage, "
           "128+N ended by signal N\n"
           "\n"
           "The manifest.yml of a package named clock, as `kpa-bundler init clock` writes it:\n"
           "\n" +
           manifest_template("clock");
}

}  // namespace kpa::console
