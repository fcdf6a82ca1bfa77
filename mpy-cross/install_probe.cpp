// Stands in for the installed tool's compile stage: copied into a staged install's bin/, it finds
// its compiler the way the tool does and compiles a package folder into a work folder.
//   kpa_install_probe EVENTS_FILE PACKAGE_FOLDER WORK_FOLDER
// Prints the compiler's path; exits 0 when the stage succeeded, 1 after a compiler failure, 2 on
// an error.
#include <QCoreApplication>
#include <QStringList>
#include <iostream>

#include "bundle/bundle_plan.h"
#include "bundle/compile_stage.h"
#include "bundle/outcome.h"
#include "compiler/mpy_cross_locator.h"
#include "driver/scripted_frontend.h"
#include "host/error.h"
#include "host/paths.h"

int main(int argc, char** argv) {
    const QCoreApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() != 4) {
        std::cerr << "usage: kpa_install_probe EVENTS_FILE PACKAGE_FOLDER WORK_FOLDER\n";
        return 2;
    }
    namespace bundle = kpa::bundle;
    namespace compiler = kpa::compiler;
    namespace host = kpa::host;
    kpa::test::ScriptedFrontend frontend({host::to_path(arguments[1]), std::nullopt, std::nullopt});
    try {
        std::cout << host::to_utf8(compiler::get_mpy_cross_executable()) << std::endl;
        // The compiled files land in the plan's own work folder, temp_mpy in the package.
        bundle::convert_py_to_mpy(
            bundle::plan_bundle(host::to_path(arguments[2]), {}, bundle::ManifestModule::none));
        return 0;
    } catch (const bundle::CompileError& failure) {
        bundle::tell(frontend,
                     {bundle::RunEnd::compile_failed, failure.description(), failure.source()});
        return 1;
    } catch (const host::Error& error) {
        std::cerr << error.what() << "\n";
        return 2;
    }
}
