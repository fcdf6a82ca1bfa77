#include <QApplication>
#include <exception>
#include <iostream>
#include <string_view>

#include "bundle/host.h"
#include "bundle/journal.h"
#include "bundle/outcome.h"
#include "bundle/paths.h"
#include "bundle/run.h"
#include "ui/qt_frontend.h"

namespace {

// kpa-bundler restore FOLDER: undoes an interrupted run on FOLDER without a window system.
int restore(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: kpa-bundler restore FOLDER\n";
        return 1;
    }
    const std::filesystem::path folder = kpa::bundle::argument_path(argv, 2);
    try {
        const kpa::bundle::RecoveryReport report = kpa::bundle::recover_unlocked_folder(folder);
        std::cout << kpa::bundle::to_utf8(folder) << ": " << report.summary() << "\n";
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "kpa-bundler restore: " << error.what() << "\n";
        return 1;
    }
}

}  // namespace

// Without arguments one bundling run through the desktop dialogs: exit status 0 at every end the
// run handles, 128 + n after stop signal n.
int main(int argc, char** argv) {
    // Before any application object: the command needs no display.
    if (argc >= 2 && std::string_view(argv[1]) == "restore") {
        return restore(argc, argv);
    }
    QApplication application(argc, argv);
    kpa::ui::QtFrontend frontend;
    return kpa::bundle::exit_status(kpa::bundle::run_bundler(frontend));
}
