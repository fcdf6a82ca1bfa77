#include "driver/driver_run.h"

#include "bundle/paths.h"
#include "support/event_log.h"

namespace kpa::test {

namespace fs = std::filesystem;
using bundle::to_qstring;

DriverRun run_driver(const fs::path& events_file, const std::optional<fs::path>& folder,
                     const std::optional<fs::path>& save, const fs::path& working_directory) {
    QStringList arguments{"--events", to_qstring(events_file)};
    if (folder) {
        arguments << "--folder" << to_qstring(*folder);
    }
    if (save) {
        arguments << "--save" << to_qstring(*save);
    }
    DriverRun run;
    run.process = run_process(bundle::from_utf8(KPA_DRIVER), arguments, working_directory);
    run.events = read_event_log(events_file);
    return run;
}

}  // namespace kpa::test
