#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "host/error.h"

// What the command line asks for.
namespace kpa::console {

enum class Command { help, version, bundle, check, list, restore };

struct Invocation {
    Command command = Command::help;
    std::filesystem::path folder;
    std::optional<std::filesystem::path> output;  // bundle's -o
    bool json = false;
    bool strict = false;
    bool trust = false;  // restore's --trust
    unsigned jobs = 0;   // --jobs: sources compiled at once by bundle and check; 0 when not given
};

// A command line that cannot be run; the message is the one-line reason.
class UsageError : public bundle::Error {
public:
    using bundle::Error::Error;
};

// `arguments` are those after the program's name. Throws UsageError.
Invocation parse_arguments(const std::vector<std::filesystem::path>& arguments);

// The one-line usage that follows a usage error.
std::string usage_text();

// --help: the usage, then the commands and options, one line each.
std::string help_text();

}  // namespace kpa::console
