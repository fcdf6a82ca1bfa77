/*
 * Runs the scripted driver as a separate process and pairs its result with the dialogs it logged.
 */
#include "driver/driver_run.h"

#include "host/paths.h"
#include "support/event_log.h"

namespace kpa::test {

namespace fs = std::filesystem;

QStringList driver_arguments(const fs::path& events_file, const std::optional<fs::path>& folder,
                             const std::optional<fs::path>& save) {
    // An answer not given leaves its option out, which the driver takes as a cancelled chooser.
    QStringList arguments{"--events", host::to_qstring(events_file)};
    if (folder) {
        arguments << "--folder" << host::to_qstring(*folder);
    }
    if (save) {
        arguments << "--save" << host::to_qstring(*save);
    }
    return arguments;
}

fs::path driver_program() { return host::from_utf8(KPA_DRIVER); }

DriverRun run_driver(const fs::path& events_file, const std::optional<fs::path>& folder,
                     const std::optional<fs::path>& save, const fs::path& working_directory,
                     const std::optional<QProcessEnvironment>& environment,
                     const QStringList& more_arguments) {
    DriverRun run;
    run.process =
        run_process(driver_program(), driver_arguments(events_file, folder, save) + more_arguments,
                    working_directory, 120000, environment);
    // The log is read only once run_process has returned, when the driver has written its dialogs.
    run.events = read_event_log(events_file);
    return run;
}

}  // namespace kpa::test
