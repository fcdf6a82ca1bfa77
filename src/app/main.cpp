#include <QApplication>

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
    kpa::ui::QtFrontend frontend;
    kpa::bundle::run_bundler(frontend);
    return 0;
}
