#include <QApplication>

#include "bundle/run.h"
#include "ui/qt_frontend.h"

// The tool takes no arguments; every end of the run it handles exits with 0.
int main(int argc, char** argv) {
    QApplication application(argc, argv);
    kpa::ui::QtFrontend frontend;
    kpa::bundle::run_bundler(frontend);
    return 0;
}
