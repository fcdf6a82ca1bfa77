#include "console/problem_output.h"

namespace kpa::console {

std::string json_text(const QJsonDocument& document) {
    return document.toJson(QJsonDocument::Compact).toStdString() + "\n";
}

QString json_string(const std::string& text) { return QString::fromStdString(text); }

std::string describe(const bundle::Problem& problem) {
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

QJsonObject json_problem(const bundle::Problem& problem) {
    QJsonObject item{{"message", json_string(problem.message)}};
    if (!problem.path.empty()) {
        item["path"] = json_string(problem.path);
    }
    if (problem.line) {
        item["line"] = *problem.line;
    }
    if (problem.column) {
        item["column"] = *problem.column;
    }
    if (!problem.help.empty()) {
        item["help"] = json_string(problem.help);
    }
    return item;
}

QJsonArray json_problems(const std::vector<bundle::Problem>& problems) {
    QJsonArray array;
    for (const bundle::Problem& problem : problems) {
        array.append(json_problem(problem));
    }
    return array;
}

std::string json_failure(Command command, const bundle::Problem& failure,
                         const QJsonObject& problems) {
    if (command == Command::check) {
        return json_text(QJsonDocument(QJsonObject{
            {"errors", QJsonArray{json_problem(failure)}},
            {"warnings", QJsonArray{}},
        }));
    }
    QJsonObject object = problems;
    object["error"] = json_problem(failure);
    return json_text(QJsonDocument(object));
}

}  // namespace kpa::console
