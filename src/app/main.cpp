#include <QApplication>
#include <cstring>
#include <iostream>

#include "app/app_icon.h"
#include "app/version.h"
#include "bundle/run.h"
#include "ui/qt_frontend.h"

// The tool takes no arguments but --version; every end of the run it handles exits with 0.
int main(int argc, char** argv) {
    // Answered before any window system is touched.
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::cout << kpa::app::version_text();
        return 0;
    }
    QApplication application(argc, argv);
    QApplication::setWindowIcon(kpa::app::application_icon());
    QGuiApplication::setDesktopFileName(QString::fromUtf8(kpa::app::application_id));
    kpa::ui::QtFrontend frontend;
    kpa::bundle::run_bundler(frontend);
    return 0;
}
