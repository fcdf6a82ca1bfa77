#pragma once

#include <optional>
#include <string>

// One thing the tool found wrong with a package, or worth a word, as every front-end shows it.
namespace kpa::bundle {

enum class Severity {
    error,    // stops the bundle or would make it fail
    warning,  // should not ship, or does nothing; the run goes on
    note,     // no problem, but worth knowing
    secret,   // a file that looks like a secret would ship: it stops the bundle unless allowed
};

struct Problem {
    std::string message;
    std::string path;  // relative to the package, with slashes; empty for the package itself
    std::optional<int> line = std::nullopt;
    std::optional<int> column = std::nullopt;
    std::string help = {};  // the documentation page that explains it, if any
    Severity severity = Severity::error;
};

// A note as one line: "app.py:3: message", or the message alone for the package itself.
std::string note_line(const Problem& note);

// A warning's or a secret's message without the advice to delete the file or leave it out, for a
// list that gives that advice once.
std::string without_shipping_advice(const std::string& message);

}  // namespace kpa::bundle
