#include "console/arguments.h"

#include <algorithm>
#include <map>
#include <vector>

#include "host/paths.h"

namespace kpa::console {

namespace {

using bundle::to_utf8;

const std::map<std::string, Command> commands = {
    {"bundle", Command::bundle},
    {"check", Command::check},
    {"list", Command::list},
    {"restore", Command::restore},
};

bool takes_json(Command command) {
    return command == Command::bundle || command == Command::check || command == Command::list;
}

std::string name_of(Command command) {
    for (const auto& [name, value] : commands) {
        if (value == command) {
            return name;
        }
    }
    return {};
}

[[noreturn]] void refuse(const std::string& reason) { throw UsageError(reason); }

// The edits (insertions, deletions, substitutions, swaps of neighbours) that turn `a` into `b`.
std::size_t edit_distance(const std::string& a, const std::string& b) {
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
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

// The command a mistyped word most likely meant (two edits at most), or nothing.
std::string nearest_command(const std::string& word) {
    if (word.size() > 32) {
        return {};
    }
    std::string best;
    std::size_t best_distance = 3;
    for (const auto& [name, value] : commands) {
        if (const std::size_t distance = edit_distance(word, name); distance < best_distance) {
            best = name;
            best_distance = distance;
        }
    }
    return best;
}

// As many as the compile server may answer at once.
constexpr unsigned most_jobs = 256;

unsigned jobs_value(const std::string& option, const std::string& text) {
    const bool digits = !text.empty() && text.size() <= 3 &&
                        text.find_first_not_of("0123456789") == std::string::npos;
    const unsigned value = digits ? static_cast<unsigned>(std::stoul(text)) : 0;
    if (value < 1 || value > most_jobs) {
        refuse(option + " needs a whole number from 1 to " + std::to_string(most_jobs) +
               ", not \"" + text + "\"");
    }
    return value;
}

void refuse_option(const std::string& option, Command command) {
    refuse("the option " + option + " does not apply to " + name_of(command));
}

}  // namespace

Invocation parse_arguments(const std::vector<std::filesystem::path>& arguments) {
    Invocation invocation;
    if (arguments.empty()) {
        refuse("no command given");
    }
    const std::string first = to_utf8(arguments.front());
    if (first == "-h" || first == "--help" || first == "help") {
        return invocation;
    }
    if (first == "--version") {
        invocation.command = Command::version;
        return invocation;
    }
    const auto command = commands.find(first);
    if (command == commands.end()) {
        if (first.starts_with("-")) {
            refuse("unknown option " + first);
        }
        const std::string near = nearest_command(first);
        refuse("unknown command " + first + (near.empty() ? "" : "; did you mean " + near + "?"));
    }
    invocation.command = command->second;

    bool have_folder = false;
    bool options_ended = false;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string text = to_utf8(arguments[i]);
        const bool is_option = !options_ended && text.size() > 1 && text.front() == '-';
        if (!is_option) {
            if (have_folder) {
                refuse("unexpected argument " + text + " (one FOLDER only)");
            }
            invocation.folder = arguments[i];
            have_folder = true;
            continue;
        }
        if (text == "--") {
            options_ended = true;
        } else if (text == "-h" || text == "--help") {
            return Invocation{};
        } else if (text == "--json") {
            if (!takes_json(invocation.command)) {
                refuse_option(text, invocation.command);
            }
            invocation.json = true;
        } else if (text == "--strict") {
            if (invocation.command != Command::check && invocation.command != Command::bundle) {
                refuse_option(text, invocation.command);
            }
            invocation.strict = true;
        } else if (text == "--trust") {
            if (invocation.command != Command::restore) {
                refuse_option(text, invocation.command);
            }
            invocation.trust = true;
        } else if (text == "--jobs") {
            if (invocation.command != Command::bundle && invocation.command != Command::check) {
                refuse_option(text, invocation.command);
            }
            if (i + 1 >= arguments.size()) {
                refuse(text + " needs a number");
            }
            invocation.jobs = jobs_value(text, to_utf8(arguments[++i]));
        } else if (text == "-o") {
            if (invocation.command != Command::bundle) {
                refuse_option(text, invocation.command);
            }
            if (i + 1 >= arguments.size() || arguments[i + 1].empty()) {
                refuse(text + " needs a file name");
            }
            invocation.output = arguments[++i];
        } else {
            refuse("unknown option " + text);
        }
    }
    if (!have_folder || invocation.folder.empty()) {
        refuse(name_of(invocation.command) + " needs a FOLDER");
    }
    return invocation;
}

std::string usage_text() {
    return "usage: kpa-bundler [bundle|check|list|restore] FOLDER [OPTIONS]  (kpa-bundler --help "
           "tells more)\n";
}

std::string help_text() {
    return "usage: kpa-bundler [COMMAND FOLDER [OPTIONS]]; without arguments, the desktop tool\n"
           "  bundle FOLDER [-o OUT] [--json] [--strict] [--jobs N]\n"
           "                                    write the package's archive and print its summary\n"
           "  check FOLDER [--json] [--strict] [--jobs N]\n"
           "                                    report every problem of the package; change "
           "nothing\n"
           "  list FOLDER [--json]              print the archive's entries in order; compile "
           "nothing\n"
           "  restore FOLDER [--trust]          put back a folder that an interrupted run left "
           "changed\n"
           "  --trust                           restore: apply a journal this user's key cannot "
           "check (a lost key, another machine)\n"
           "  -o OUT                            bundle: the archive (default ./NAME.kpa, beside "
           "the "
           "package when run inside it; an "
           "existing folder: OUT/NAME.kpa)\n"
           "  --json                            print the result as one JSON value\n"
           "  --strict                          check, bundle: warnings fail them too\n"
           "  --jobs N                          bundle, check: compile N sources at once (default: "
           "one per processor, up to 8; 1: one at a time)\n"
           "  --help                            print this help\n"
           "  --version                         print the program's name and version\n"
           "exit status: 0 done, 1 the package has a problem or the run failed, 2 wrong usage, "
           "128+N ended by signal N\n";
}

}  // namespace kpa::console
