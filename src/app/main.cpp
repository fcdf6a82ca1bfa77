#include <QApplication>

#include "app/app_icon.h"
#include "app/version.h"
#include "bundle/outcome.h"
#include "bundle/run.h"
#include "console/commands.h"
#include "ui/qt_frontend.h"

// Without arguments the desktop tool: exit status 0 at every end the run handles, 128 + n after
// stop signal n. With arguments the command line, which needs no window system.
int main(int argc, char** argv) {
    if (argc > 1) {
        return kpa::console::run_command_line(argc, argv);
    }
    QApplication application(argc, argv);
    QApplication::setWindowIcon(kpa::app::application_icon());
    QGuiApplication::setDesktopFileName(QString::fromUtf8(kpa::app::application_id));
    kpa::ui::QtFrontend frontend;
    return kpa::bundle::exit_status(kpa::bundle::run_bundler(frontend));
}
