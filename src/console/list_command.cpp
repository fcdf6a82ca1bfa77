/*
 * Lists what a bundle of the folder would ship, in plan order, as one name per line or as a JSON
 * array. Only a refusal by the inspection makes the command fail; its other errors and warnings
 * are not looked at here.
 */
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <filesystem>
#include <iostream>

#include "bundle/package_review.h"
#include "bundle/outcome.h"
#include "console/command_handlers.h"
#include "console/command_result.h"
#include "console/console_frontend.h"
#include "console/problem_output.h"

namespace kpa::console {

Result list_command(const Invocation& invocation, const std::filesystem::path& folder) {
    const bundle::Inspection inspection = bundle::inspect_package(folder);
    if (inspection.refusal) {
        ConsoleFrontend frontend(folder, {}, std::cerr);
        // The refusal must be told to the frontend before first_problem() is asked for, because
        // failure_of takes that answer.
        bundle::tell(frontend, *inspection.refusal);
        return failed(failure_of(*inspection.refusal, folder, frontend.first_problem()));
    }
    Result result{exit_done, {}, {}};
    QJsonArray array;
    for (const bundle::PlanEntry& entry : inspection.plan.entries) {
        if (!entry.shipped) {
            continue;
        }
        if (invocation.json) {
            array.append(
                QJsonObject{{"name", json_string(entry.name)},
                            {"source", json_string(entry.source)},
                            {"size", static_cast<qint64>(entry.source_size)},
                            {"generated", entry.action == bundle::EntryAction::generated}});
        } else {
            result.output += entry.name + "\n";
        }
    }
    if (invocation.json) {
        result.output = json_text(QJsonDocument(array));
    }
    return result;
}

}  // namespace kpa::console
