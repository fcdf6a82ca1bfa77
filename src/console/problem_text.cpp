/*
 * Turns a problem into one terminal string or a JSON object, leaving out the details it lacks.
 */
#include "console/problem_text.h"

namespace kpa::console {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

// The column is written only after a line; json_problem, by contrast, keeps a column that has no
// line.
std::string describe(const Problem& problem) {
    std::string text = problem.path;
    if (problem.line) {
        text += ":" + std::to_string(*problem.line);
        if (problem.column) {
            text += ":" + std::to_string(*problem.column);
        }
    }
    // With neither path nor line the message stands alone, without a leading colon.
    if (!text.empty()) {
        text += ": ";
    }
    // The indent follows the line break, so "a\nb" becomes "a\n  b".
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

}  // namespace kpa::console
