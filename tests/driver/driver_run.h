#pragma once

#include <QJsonObject>
#include <filesystem>
#include <optional>
#include <vector>

#include "support/test_support.h"

// Runs the tool's whole run through kpa-bundle-driver and reads back what it told the user.
namespace kpa::test {

struct DriverRun {
    ProcessResult process;
    std::vector<QJsonObject> events;  // one per dialog, in call order
};

// `folder` and `save` answer the two choosers; none cancels. The working directory is where the
// tool looks for mpy-cross/ when it is not installed. The driver runs in `environment` when given,
// with `more_arguments` after the answers (another --save, say).
DriverRun run_driver(const std::filesystem::path& events_file,
                     const std::optional<std::filesystem::path>& folder,
                     const std::optional<std::filesystem::path>& save = std::nullopt,
                     const std::filesystem::path& working_directory = compiler_base(),
                     const std::optional<QProcessEnvironment>& environment = std::nullopt,
                     const QStringList& more_arguments = {});

// The driver's arguments for run_driver's answers, for tests that start it themselves.
QStringList driver_arguments(const std::filesystem::path& events_file,
                             const std::optional<std::filesystem::path>& folder,
                             const std::optional<std::filesystem::path>& save);

// The scripted driver program.
std::filesystem::path driver_program();

}  // namespace kpa::test
