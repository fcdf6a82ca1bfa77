#include <QApplication>

#include "app/app_icon.h"
#include "app/version.h"
#include "bundle/run.h"
#include "console/commands.h"
#include "ui/qt_frontend.h"

// Without arguments the desktop tool, whose every handled end exits with 0; with arguments the
// command line, which needs no window system.
int main(int argc, char** argv) {
    if (argc > 1) {
        return kpa::console::run_command_line(argc, argv);
    }
    QApplication application(argc, argv);
    QApplication::setWindowIcon(kpa::app::application_icon());
    QGuiApplication::setDesktopFileName(QString::fromUtf8(kpa::app::application_id));
    kpa::ui::QtFrontend frontend;
    kpa::bundle::run_bundler(frontend);
    return 0;
}
