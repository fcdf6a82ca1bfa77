// kpa-bundle-driver --events FILE [--folder PATH] [--save PATH] [--save-delay MS]
//                   [--info-delay MS] [--cancel-after FILES] [--jobs N]
//                   [--compile-time-limit MS] [--package-warnings bundle|cancel]
//                   [--hold-at-progress STAGE:FILE --hold-marker PATH]
//
// Runs the tool's own run with the scripted dialogs: the choosers answer with --folder and
// --save (cancelled when absent; --save given again answers the chooser asking again), the save
// chooser after MS milliseconds (a stop signal cuts the wait short), an information notice is
// closed after MS milliseconds (so is that wait), Cancel is pressed after
// FILES files of progress, N sources are compiled at once (the tool's default without it), a
// compile is ended after MS milliseconds (the tool's limit by size without it), and every dialog
// is logged to FILE as one JSON line. The package warnings' notice is answered with its default
// button unless --package-warnings says which. With --hold-at-progress the run makes the file
// --hold-marker names at that file of progress of that piece of long work (1:3 the third source
// compiled, 2:1 the archive's first file) and waits there until a stop signal. Exits as the tool
// does: 0, or 128 + n after stop signal n.

#include <QCoreApplication>
#include <QStringList>
#include <chrono>
#include <iostream>
#include <optional>
#include <utility>

#include "bundle/outcome.h"
#include "bundle/run.h"
#include "driver/scripted_frontend.h"
#include "host/host.h"
#include "host/paths.h"

namespace {

int usage(const QString& problem) {
    std::cerr << "kpa-bundle-driver: " << problem.toStdString() << "\n"
              << "usage: kpa-bundle-driver --events FILE [--folder PATH] [--save PATH] "
                 "[--save-delay MS] [--info-delay MS] [--cancel-after FILES] [--jobs N] "
                 "[--compile-time-limit MS]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // Also gives the run the application object the real dialogs would have made; arguments()
    // decodes the options, program_arguments keeps a path's own bytes (UTF-8 or not).
    QCoreApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    const std::vector<std::filesystem::path> paths = kpa::host::program_arguments(argc, argv);

    kpa::test::ScriptedSettings settings;
    int save_delay_ms = 0;
    int info_delay_ms = 0;
    std::optional<std::size_t> cancel_after;
    unsigned jobs = 0;
    std::optional<std::chrono::milliseconds> compile_time_limit;
    std::optional<std::pair<std::size_t, std::size_t>> hold_at;
    std::filesystem::path hold_marker;
    bool have_events = false;
    for (qsizetype i = 1; i < arguments.size(); i += 2) {
        const QString& option = arguments[i];
        if (i + 1 >= arguments.size()) {
            return usage(option + " needs a value");
        }
        const std::filesystem::path& value = paths[static_cast<std::size_t>(i)];
        if (option == "--save-delay" || option == "--info-delay" || option == "--cancel-after" ||
            option == "--jobs" || option == "--compile-time-limit") {
            bool ok = false;
            const int number = arguments[i + 1].toInt(&ok);
            if (!ok || number < 0) {
                return usage(option + " needs a number");
            }
            if (option == "--save-delay") {
                save_delay_ms = number;
            } else if (option == "--info-delay") {
                info_delay_ms = number;
            } else if (option == "--jobs") {
                jobs = static_cast<unsigned>(number);
            } else if (option == "--compile-time-limit") {
                compile_time_limit = std::chrono::milliseconds(number);
            } else {
                cancel_after = static_cast<std::size_t>(number);
            }
        } else if (option == "--package-warnings") {
            if (arguments[i + 1] != "bundle" && arguments[i + 1] != "cancel") {
                return usage(option + " needs bundle or cancel");
            }
            settings.bundle_anyway = arguments[i + 1] == "bundle";
        } else if (option == "--hold-at-progress") {
            const QStringList parts = arguments[i + 1].split(':');
            bool stage_ok = false;
            bool file_ok = false;
            const int stage = parts.size() == 2 ? parts[0].toInt(&stage_ok) : 0;
            const int file = parts.size() == 2 ? parts[1].toInt(&file_ok) : 0;
            if (!stage_ok || !file_ok || stage < 1 || file < 1) {
                return usage(option + " needs STAGE:FILE, each from 1");
            }
            hold_at = {static_cast<std::size_t>(stage), static_cast<std::size_t>(file)};
        } else if (option == "--hold-marker") {
            hold_marker = value;
        } else if (option == "--events") {
            settings.events_file = value;
            have_events = true;
        } else if (option == "--folder") {
            settings.folder = value;
        } else if (option == "--save") {
            // Given again: the answers when the chooser asks again.
            if (settings.save) {
                settings.later_saves.push_back(value);
            } else {
                settings.save = value;
            }
        } else {
            return usage("unknown option " + option);
        }
    }
    if (!have_events || settings.events_file.empty()) {
        return usage("--events is required");
    }
    if (hold_at.has_value() != !hold_marker.empty()) {
        return usage("--hold-at-progress and --hold-marker go together");
    }

    kpa::test::ScriptedFrontend frontend(settings);
    frontend.set_save_delay(save_delay_ms);
    frontend.set_info_delay(info_delay_ms);
    frontend.set_compile_jobs(jobs);
    if (compile_time_limit) {
        frontend.set_compile_time_limit(*compile_time_limit);
    }
    if (cancel_after) {
        frontend.set_cancel_after(*cancel_after);
    }
    if (hold_at) {
        frontend.hold_at_progress(hold_at->first, hold_at->second, hold_marker);
    }
    return kpa::bundle::exit_status(kpa::bundle::run_bundler(frontend));
}
