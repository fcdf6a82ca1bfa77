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
// tool looks for mpy-cross/ when it is not installed.
DriverRun run_driver(const std::filesystem::path& events_file,
                     const std::optional<std::filesystem::path>& folder,
                     const std::optional<std::filesystem::path>& save = std::nullopt,
                     const std::filesystem::path& working_directory = compiler_base());

}  // namespace kpa::test
