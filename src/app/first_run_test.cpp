// What a new user meets before the first archive: the built program started from anywhere,
// scripts/run, a compiler missing from the installation, and a start without a window system.

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <filesystem>
#include <string>

#include "host/paths.h"
#include "support/test_support.h"

namespace kpa::app {
namespace {

namespace fs = std::filesystem;
using bundle::from_utf8;
using bundle::to_qstring;
using bundle::to_utf8;
using test::ProcessResult;
using test::TempDir;
using test::write_file;

const fs::path tool = from_utf8(KPA_BUNDLER);

// The environment of a terminal without a window system.
QProcessEnvironment without_display() {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name :
         {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "SOURCE_DATE_EPOCH"}) {
        environment.remove(name);
    }
    return environment;
}

ProcessResult run(const fs::path& program, const QStringList& arguments,
                  const fs::path& working_directory) {
    return test::run_process(program, arguments, working_directory, 120000, without_display());
}

void write_package(const fs::path& package) {
    write_file(package / "__init__.py", "from . import app\n");
    write_file(package / "manifest.yml", test::clock_manifest);
    write_file(package / "app.py", "def tick(n):\n    return n + 1\n");
}

// build/bin/kpa-bundler finds the compiler the build staged beside it, whatever the working folder.
TEST(FirstRun, BuiltProgramBundlesFromAnyWorkingFolder) {
    TempDir temp;
    const fs::path package = temp / from_utf8("pkgs 'ü'") / "clock";
    write_package(package);
    const test::Snapshot before = test::snapshot(package);
    const fs::path archive = temp / "out" / "clock.kpa";
    fs::create_directories(archive.parent_path());

    const ProcessResult result =
        run(tool, {"bundle", to_qstring(package), "-o", to_qstring(archive)}, "/");
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(test::archive_files(archive).count("clock/app.mpy"), 1u);
    EXPECT_EQ(test::snapshot(package), before);
}

// A compiler that is not there is the installation's fault: said so, with where the tool looked
// and what repairs it, and the package is not blamed.
TEST(FirstRun, MissingCompilerIsAnErrorOfTheInstallation) {
    TempDir temp;
    const fs::path package = temp / "clock";
    write_package(package);
    const test::Snapshot before = test::snapshot(package);
    const fs::path installed = test::install_tool_with_compiler(temp / "usr", tool, std::nullopt);
    const fs::path compiler_folder = temp / "usr" / "share" / "kpa-bundler" / "mpy-cross";

    for (const QStringList& arguments :
         {QStringList{"bundle", to_qstring(package), "-o", to_qstring(temp / "clock.kpa")},
          QStringList{"check", to_qstring(package)}}) {
        SCOPED_TRACE(arguments.join(' ').toStdString());
        const ProcessResult result = run(installed, arguments, temp.path());
        EXPECT_EQ(result.exit_code, 1) << result.err;
        EXPECT_NE(result.err.find("kpa-bundler: error: This installation of kpa-bundler lacks its "
                                  "compiler: " +
                                  to_utf8(compiler_folder / test::mpy_cross_program().filename())),
                  std::string::npos)
            << result.err;
        EXPECT_NE(result.err.find("sudo apt install --reinstall kpa-bundler"), std::string::npos);
        EXPECT_NE(result.err.find("scripts/build"), std::string::npos);
        EXPECT_EQ(result.err.find("clock.py"), std::string::npos);
        EXPECT_EQ(result.out.find("error"), std::string::npos) << result.out;
        EXPECT_FALSE(fs::exists(temp / "clock.kpa"));
        EXPECT_EQ(test::snapshot(package), before);
    }
}

// The same program in a layout of the test's own finds the compiler handed to it.
TEST(FirstRun, InstalledLayoutTakesTheCompilerBesideIt) {
    TempDir temp;
    const fs::path package = temp / "clock";
    write_package(package);
    const fs::path installed =
        test::install_tool_with_compiler(temp / "opt", tool, test::compiler_base() / "mpy-cross");
    const ProcessResult result =
        run(installed, {"bundle", to_qstring(package), "-o", to_qstring(temp / "clock.kpa")}, "/");
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(fs::is_regular_file(temp / "clock.kpa"));
}

// scripts/run of a repository whose build step only talks: the arguments reach the program, which
// runs in the caller's working folder, and the build's words stay off standard output.
TEST(FirstRun, ScriptsRunPassesItsArgumentsOnInTheCallersFolder) {
    TempDir temp;
    const fs::path repo = temp / from_utf8("repo ü");
    fs::create_directories(repo / "scripts");
    fs::copy_file(test::source_dir() / "scripts" / "run", repo / "scripts" / "run");
    write_file(repo / "scripts" / "build", "#!/bin/sh\necho 'ninja: no work to do.'\n");
    fs::permissions(repo / "scripts" / "build", fs::perms::owner_all, fs::perm_options::add);
    test::install_tool_with_compiler(repo / "build", tool, test::compiler_base() / "mpy-cross");
    const fs::path script = repo / "scripts" / "run";
    const fs::path work = temp / "work";
    write_package(work / "clock");

    const ProcessResult version = run(script, {"--version"}, work);
    ASSERT_EQ(version.exit_code, 0) << version.err;
    EXPECT_EQ(version.out, run(tool, {"--version"}, work).out);
    EXPECT_TRUE(version.out.starts_with("kpa-bundler ")) << version.out;
    EXPECT_NE(version.err.find("ninja: no work to do."), std::string::npos) << version.err;

    const ProcessResult bundled =
        run(script, {"bundle", "clock", "-o", "clock.kpa", "--json"}, work);
    ASSERT_EQ(bundled.exit_code, 0) << bundled.err;
    const QJsonObject summary =
        QJsonDocument::fromJson(QByteArray::fromStdString(bundled.out)).object();
    EXPECT_EQ(summary["archive"].toString().toStdString(), to_utf8(work / "clock.kpa"));
    EXPECT_TRUE(fs::is_regular_file(work / "clock.kpa"));
}

// Where Qt could show no window it would abort with advice to reinstall it.
TEST(FirstRun, DesktopToolWithoutADisplaySaysSoAndPointsToTheCommands) {
    const ProcessResult result = run(tool, {}, "/");
    EXPECT_EQ(result.exit_code, 2) << result.err;
    EXPECT_EQ(result.out, "");
    ASSERT_TRUE(result.err.ends_with("\n")) << result.err;
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
    EXPECT_NE(result.err.find("needs a display"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("kpa-bundler --help lists the commands"), std::string::npos);
}

}  // namespace
}  // namespace kpa::app
