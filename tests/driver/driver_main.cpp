// kpa-bundle-driver --events FILE [--folder PATH] [--save PATH]
//
// Runs the tool's own run with the scripted dialogs: the choosers answer with --folder and
// --save (cancelled when absent) and every dialog is logged to FILE as one JSON line.

#include <QCoreApplication>
#include <QStringList>
#include <iostream>

#include "bundle/paths.h"
#include "bundle/run.h"
#include "driver/scripted_frontend.h"

namespace {

int usage(const QString& problem) {
    std::cerr << "kpa-bundle-driver: " << problem.toStdString() << "\n"
              << "usage: kpa-bundle-driver --events FILE [--folder PATH] [--save PATH]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // Also gives the run the application object the real dialogs would have made; arguments()
    // decodes non-ASCII paths on every host.
    QCoreApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();

    kpa::test::ScriptedSettings settings;
    bool have_events = false;
    for (qsizetype i = 1; i < arguments.size(); i += 2) {
        const QString& option = arguments[i];
        if (i + 1 >= arguments.size()) {
            return usage(option + " needs a value");
        }
        const std::filesystem::path value = kpa::bundle::to_path(arguments[i + 1]);
        if (option == "--events") {
            settings.events_file = value;
            have_events = true;
        } else if (option == "--folder") {
            settings.folder = value;
        } else if (option == "--save") {
            settings.save = value;
        } else {
            return usage("unknown option " + option);
        }
    }
    if (!have_events || settings.events_file.empty()) {
        return usage("--events is required");
    }

    kpa::test::ScriptedFrontend frontend(settings);
    kpa::bundle::run_bundler(frontend);
    return 0;
}
