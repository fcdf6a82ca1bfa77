#include <QApplication>
#include <iostream>

#include "app/app_icon.h"
#include "bundle/outcome.h"
#include "bundle/run.h"
#include "console/commands.h"
#include "host/console_output.h"
#include "host/host.h"
#include "ui/qt_frontend.h"
#include "version/version.h"

// Without arguments the desktop tool: exit status 0 at every end the run handles, 128 + n after
// stop signal n, 2 where there is no window system to show it. With arguments the command line,
// which needs none.
int main(int argc, char** argv) {
    if (argc > 1) {
        const kpa::host::ConsoleOutput console;
        return kpa::console::run_command_line(argc, argv);
    }
    // Qt would abort with advice to reinstall it.
    if (kpa::host::lacks_window_system(kpa::host::current_host().system, [](const char* name) {
            return qEnvironmentVariable(name).toStdString();
        })) {
        std::cerr << "kpa-bundler: the desktop tool needs a display (DISPLAY or WAYLAND_DISPLAY "
                     "is not set); kpa-bundler --help lists the commands, which need none\n";
        return 2;
    }
    QApplication application(argc, argv);
    QApplication::setWindowIcon(kpa::app::application_icon());
    QGuiApplication::setDesktopFileName(QString::fromUtf8(kpa::version::application_id));
    kpa::ui::QtFrontend frontend;
    const kpa::bundle::Outcome outcome = kpa::bundle::run_bundler(frontend);
    if (kpa::bundle::succeeded(outcome)) {
        frontend.remember_bundled_folder();
    }
    return kpa::bundle::exit_status(outcome);
}
