/*
 * Turns the events file back into JSON objects, and objects into text, reporting a malformed log
 * through non-fatal expectations so that reading goes on to the end.
 */
#include "support/event_log.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonParseError>

#include "support/test_support.h"

namespace kpa::test {

std::vector<QJsonObject> read_event_log(const std::filesystem::path& path) {
    std::vector<QJsonObject> events;
    if (!std::filesystem::exists(path)) {
        return events;
    }
    const std::string log = read_file(path);
    EXPECT_TRUE(log.empty() || log.back() == '\n') << "unfinished last line: " << log;
    std::size_t start = 0;
    while (start < log.size()) {
        // For "{}\n{}\n" the lines start at 0 and 3, and start = 6 ends the loop. Without a last
        // newline end is npos, and substr stops at the end of the text.
        const std::size_t end = log.find('\n', start);
        const std::string line = log.substr(start, end - start);
        QJsonParseError error;
        const QJsonDocument document =
            QJsonDocument::fromJson(QByteArray::fromStdString(line), &error);
        EXPECT_TRUE(document.isObject()) << line << ": " << error.errorString().toStdString();
        // A line that did not parse adds an empty object, so later events keep their positions.
        events.push_back(document.object());
        start = end == std::string::npos ? log.size() : end + 1;
    }
    return events;
}

std::string describe(const std::vector<QJsonObject>& events) {
    std::string text;
    for (const QJsonObject& event : events) {
        text += QJsonDocument(event).toJson(QJsonDocument::Compact).toStdString() + "\n";
    }
    return text;
}

}  // namespace kpa::test
