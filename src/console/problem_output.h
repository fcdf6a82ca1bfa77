#pragma once

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <string>
#include <vector>

#include "bundle/problem.h"
#include "console/arguments.h"

// Problems as the commands print them: a line of text, or JSON.
namespace kpa::console {

// One compact JSON document and a line break.
std::string json_text(const QJsonDocument& document);

QString json_string(const std::string& text);

// "manifest.yml:3:7: message", continuation lines indented.
std::string describe(const bundle::Problem& problem);

QJsonObject json_problem(const bundle::Problem& problem);
QJsonArray json_problems(const std::vector<bundle::Problem>& problems);

// The one JSON object of a command that failed: check's own form, else {"error": {...}} beside
// `problems`, what the inspection found.
std::string json_failure(Command command, const bundle::Problem& failure,
                         const QJsonObject& problems = {});

}  // namespace kpa::console
