#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <string>
#include <vector>

#include "bundle/package_review.h"

// A problem as the command line shows it, on the terminal and in JSON.
namespace kpa::console {

using bundle::Problem;

// "manifest.yml:3:7: message", continuation lines indented.
std::string describe(const Problem& problem);

// {message, path, line, column, help}, each where there is one.
QJsonObject json_problem(const Problem& problem);
QJsonArray json_problems(const std::vector<Problem>& problems);

}  // namespace kpa::console
