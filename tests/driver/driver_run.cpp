#include "driver/driver_run.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonParseError>

#include "bundle/paths.h"

namespace kpa::test {

namespace fs = std::filesystem;
using bundle::to_qstring;

QStringList driver_arguments(const fs::path& events_file, const std::optional<fs::path>& folder,
                             const std::optional<fs::path>& save) {
    QStringList arguments{"--events", to_qstring(events_file)};
    if (folder) {
        arguments << "--folder" << to_qstring(*folder);
    }
    if (save) {
        arguments << "--save" << to_qstring(*save);
    }
    return arguments;
}

fs::path driver_program() { return bundle::from_utf8(KPA_DRIVER); }

DriverRun run_driver(const fs::path& events_file, const std::optional<fs::path>& folder,
                     const std::optional<fs::path>& save, const fs::path& working_directory,
                     const std::optional<QProcessEnvironment>& environment) {
    DriverRun run;
    run.process = run_process(driver_program(), driver_arguments(events_file, folder, save),
                              working_directory, 120000, environment);
    if (!fs::exists(events_file)) {
        return run;
    }
    const std::string log = read_file(events_file);
    EXPECT_TRUE(log.empty() || log.back() == '\n') << "unfinished last line: " << log;
    std::size_t start = 0;
    while (start < log.size()) {
        const std::size_t end = log.find('\n', start);
        const std::string line = log.substr(start, end - start);
        QJsonParseError error;
        const QJsonDocument document =
            QJsonDocument::fromJson(QByteArray::fromStdString(line), &error);
        EXPECT_TRUE(document.isObject()) << line << ": " << error.errorString().toStdString();
        run.events.push_back(document.object());
        start = end == std::string::npos ? log.size() : end + 1;
    }
    return run;
}

}  // namespace kpa::test
