#pragma once

#include <QJsonObject>
#include <filesystem>
#include <string>
#include <vector>

// The log the scripted dialogs write: one JSON object per line, one line per dialog.
namespace kpa::test {

// The events in call order; none when the file does not exist. A line that is not a whole JSON
// object fails the calling test.
std::vector<QJsonObject> read_event_log(const std::filesystem::path& path);

// One compact JSON line per event, for failure messages.
std::string describe(const std::vector<QJsonObject>& events);

}  // namespace kpa::test
