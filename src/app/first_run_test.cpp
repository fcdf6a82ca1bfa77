// What a new user meets before the first archive: the built program started from anywhere,
// scripts/run, a compiler missing from the installation, and a start without a window system.

#include <gtest/gtest.h>
#include <signal.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>
#include <filesystem>
#include <string>
#include <utility>

#include "host/paths.h"
#include "support/test_support.h"

namespace kpa::app {
namespace {

namespace fs = std::filesystem;
using test::ProcessResult;

// The tests here start the bundler as a separate process and judge it by its exit status, its two
// output streams and the files it leaves. run() takes every display setting away first, so nothing
// can open a window on the desktop of whoever runs the suite. Where a package must stay untouched,
// a snapshot taken before the run is compared with one taken after it. Tests that need a certain
// compiler, or none, build an installation below their temporary folder and start the program path
// that install_tool_with_compiler returns.
const fs::path tool = host::from_utf8(KPA_BUNDLER);

// The environment of a terminal without a window system.
QProcessEnvironment without_display() {
    // A copy: the removals below leave the test process's own environment alone.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // QT_QPA_PLATFORM has to go too, since a value such as offscreen would let Qt start with no
    // window system at all. SOURCE_DATE_EPOCH has nothing to do with displays: it is the
    // reproducible-build setting for timestamps, and one exported in the caller's shell must not
    // reach the bundler.
    for (const char* name :
         {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "SOURCE_DATE_EPOCH"}) {
        environment.remove(name);
    }
    return environment;
}

// The working folder has no default because several tests depend on it. They pass "/" where
// neither the package nor the compiler may be found by a relative path.
ProcessResult run(const fs::path& program, const QStringList& arguments,
                  const fs::path& working_directory) {
    return test::run_process(program, arguments, working_directory, 120000, without_display());
}

// Callers pass folders that do not exist yet. Tests that need a flawed package write over these
// files or add to them afterwards, so this call has to come first.
void write_package(const fs::path& package) {
    write_file(package / "__init__.py", "from . import app\n");
    write_file(package / "manifest.yml", test::clock_manifest);
    write_file(package / "app.py", "def tick(n):\n    return n + 1\n");
}

// build/bin/kpa-bundler finds the compiler the build staged beside it, whatever the working folder.
TEST(FirstRun, BuiltProgramBundlesFromAnyWorkingFolder) {
    TempDir temp;
    // A space, quotes and a non-ASCII letter in one folder name: a path that is split at blanks or
    // decoded in the wrong encoding on its way to the compiler fails the run.
    const fs::path package = temp / host::from_utf8("pkgs 'ü'") / "clock";
    write_package(package);
    const test::Snapshot before = test::snapshot(package);
    const fs::path archive = temp / "out" / "clock.kpa";
    fs::create_directories(archive.parent_path());

    const ProcessResult result =
        run(tool, {"bundle", host::to_qstring(package), "-o", host::to_qstring(archive)}, "/");
    ASSERT_EQ(result.exit_code, 0) << result.err;
    // Entries are named from the package folder's own name, not from the path given: app.py in
    // .../clock becomes clock/app.mpy.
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
    // With std::nullopt the layout is installed without a compiler, which is the state under test.
    const fs::path installed = test::install_tool_with_compiler(temp / "usr", tool, std::nullopt);
    const fs::path compiler_folder = temp / "usr" / "share" / "kpa-bundler" / "mpy-cross";

    for (const QStringList& arguments : {QStringList{"bundle", host::to_qstring(package), "-o",
                                                     host::to_qstring(temp / "clock.kpa")},
                                         QStringList{"check", host::to_qstring(package)}}) {
        SCOPED_TRACE(arguments.join(' ').toStdString());
        const ProcessResult result = run(installed, arguments, temp.path());
        EXPECT_EQ(result.exit_code, 1) << result.err;
        // The message must give the full path of the absent file. Its last part is taken from the
        // compiler the tests use, so the expectation follows that program's name.
        EXPECT_NE(
            result.err.find("kpa-bundler: error: This installation of kpa-bundler lacks its "
                            "compiler: " +
                            host::to_utf8(compiler_folder / test::mpy_cross_program().filename())),
            std::string::npos)
            << result.err;
        // Both repairs are named, one for an installed package and one for a source tree.
        EXPECT_NE(result.err.find("sudo apt install --reinstall kpa-bundler"), std::string::npos);
        EXPECT_NE(result.err.find("scripts/build"), std::string::npos);
        EXPECT_EQ(result.err.find("clock.py"), std::string::npos);
        // Standard output stays free of the complaint, so a script that reads it does not take an
        // error for a result.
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
        run(installed,
            {"bundle", host::to_qstring(package), "-o", host::to_qstring(temp / "clock.kpa")}, "/");
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(fs::is_regular_file(temp / "clock.kpa"));
}

// scripts/run of a repository whose build step only talks: the arguments reach the program, which
// runs in the caller's working folder, and the build's words stay off standard output.
TEST(FirstRun, ScriptsRunPassesItsArgumentsOnInTheCallersFolder) {
    TempDir temp;
    const fs::path repo = temp / host::from_utf8("repo ü");
    fs::create_directories(repo / "scripts");
    // The script is copied so that it works on the made-up repository: it then calls the stub
    // build written next, as the stub's line checked below shows, and not the real one.
    fs::copy_file(test::source_dir() / "scripts" / "run", repo / "scripts" / "run");
    write_file(repo / "scripts" / "build", "#!/bin/sh\necho 'ninja: no work to do.'\n");
    // The execute bit lets the stub be started as a program; perm_options::add keeps the
    // permissions the file already has.
    fs::permissions(repo / "scripts" / "build", fs::perms::owner_all, fs::perm_options::add);
    test::install_tool_with_compiler(repo / "build", tool, test::compiler_base() / "mpy-cross");
    const fs::path script = repo / "scripts" / "run";
    const fs::path work = temp / "work";
    write_package(work / "clock");

    const ProcessResult version = run(script, {"--version"}, work);
    ASSERT_EQ(version.exit_code, 0) << version.err;
    // Equality with a direct call shows that the script adds nothing: a single line of build
    // output on standard output would break it.
    EXPECT_EQ(version.out, run(tool, {"--version"}, work).out);
    EXPECT_TRUE(version.out.starts_with("kpa-bundler ")) << version.out;
    // The stub echoes to its standard output, so finding the line here means the script sent it to
    // standard error.
    EXPECT_NE(version.err.find("ninja: no work to do."), std::string::npos) << version.err;

    // Both names are relative and clock exists only below work, so the run succeeds only if the
    // script leaves the caller's folder as it is.
    const ProcessResult bundled =
        run(script, {"bundle", "clock", "-o", "clock.kpa", "--json"}, work);
    ASSERT_EQ(bundled.exit_code, 0) << bundled.err;
    const QJsonObject summary =
        QJsonDocument::fromJson(QByteArray::fromStdString(bundled.out)).object();
    // The summary gives an absolute path although -o was relative: clock.kpa becomes
    // work/clock.kpa.
    EXPECT_EQ(summary["archive"].toString().toStdString(), host::to_utf8(work / "clock.kpa"));
    EXPECT_TRUE(fs::is_regular_file(work / "clock.kpa"));
}

// Where Qt could show no window it would abort with advice to reinstall it.
TEST(FirstRun, DesktopToolWithoutADisplaySaysSoAndPointsToTheCommands) {
    // No arguments at all selects the desktop dialogs.
    const ProcessResult result = run(tool, {}, "/");
    EXPECT_EQ(result.exit_code, 2) << result.err;
    EXPECT_EQ(result.out, "");
    // This must stay an ASSERT. With empty output, size() - 1 would wrap round to the same value
    // as npos, and the one-line check below would hold for no line at all.
    ASSERT_TRUE(result.err.ends_with("\n")) << result.err;
    // The first newline is also the last character, so the output is exactly one line.
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
    EXPECT_NE(result.err.find("needs a display"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("kpa-bundler --help lists the commands"), std::string::npos);
}

// Parses the whole of `out`, which must be one object: Qt's parser reports text after the object
// as an error, so a stray line of output fails here. The checks are EXPECTs, so after a failure
// the caller gets an empty object whose look-ups give empty values, and the test goes on.
QJsonObject json_object(const std::string& out) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(out), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << "not one JSON object: " << out;
    EXPECT_TRUE(document.isObject()) << out;
    return document.object();
}

// A script's JSON parser gets one object whatever the end, with the exit status as without it.
TEST(FirstRun, JsonOnEveryEnd) {
    TempDir temp;
    const fs::path broken = temp / "broken";
    write_package(broken);
    write_file(broken / "lib" / "face.py", "def face(:\n    pass\n");
    const fs::path unreadable = temp / "unreadable";
    write_package(unreadable);
    write_file(unreadable / "manifest.yml", std::string(test::clock_manifest) + "x: [\n");
    const fs::path unnamed = temp / "unnamed";
    write_package(unnamed);
    // This one is valid YAML but lacks the name, so the complaint is about a field that is nowhere
    // in the file, and the expected line and column are 0.
    write_file(unnamed / "manifest.yml", "application:\n  description: d\n");
    const QString out = host::to_qstring(temp / "out.kpa");

    // One command line and the error object it must give. An empty `message` accepts any wording,
    // for cases where only the status and the position matter. An empty `path` and 0 for `line`
    // and `column` mean no position; a key absent from the JSON reads the same way.
    struct Case {
        const char* name;
        QStringList arguments;
        int exit_code;
        const char* message;  // the start of the message
        const char* path;
        int line;
        int column;
    };
    // The entries are filled in by position, so they follow the order of the members. Status 1 is
    // a run that failed on its input, 2 a command line that was not understood.
    const Case cases[] = {
        {"compile error",
         {"bundle", host::to_qstring(broken), "-o", out, "--json"},
         1,
         "Error converting lib/face.py:\nTraceback (most recent call last):\n  File \"face.py\"",
         "lib/face.py",
         1,
         0},
        {"unreadable manifest",
         {"bundle", host::to_qstring(unreadable), "-o", out, "--json"},
         1,
         "Cannot read ",
         "manifest.yml",
         11,
         1},
        {"missing field",
         {"list", host::to_qstring(unnamed), "--json"},
         1,
         "Missing required field: name",
         "manifest.yml",
         0,
         0},
        {"a file for the folder",
         {"bundle", host::to_qstring(broken / "__init__.py"), "--json"},
         1,
         "",
         "",
         0,
         0},
        {"usage",
         {"bundel", host::to_qstring(broken), "--json"},
         2,
         "unknown command bundel; did you mean bundle?",
         "",
         0,
         0},
        {"check of no folder",
         {"check", host::to_qstring(temp / "nowhere"), "--json"},
         1,
         "",
         "",
         0,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProcessResult result = run(tool, c.arguments, temp.path());
        EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
        const QJsonObject object = json_object(result.out);
        // check reports a list under "errors", of which the first is taken; the other commands,
        // the misspelt one included, report a single "error".
        const QJsonObject error = c.arguments.front() == "check"
                                      ? object["errors"].toArray().first().toObject()
                                      : object["error"].toObject();
        EXPECT_TRUE(error["message"].toString().startsWith(c.message)) << result.out;
        EXPECT_EQ(error["path"].toString().toStdString(), c.path);
        EXPECT_EQ(error["line"].toInt(), c.line);
        EXPECT_EQ(error["column"].toInt(), c.column);
    }
    // Once for all cases: none of them may leave an archive, not even a partial one.
    EXPECT_FALSE(fs::exists(temp / "out.kpa"));
}

// The traceback is shown once, and the tool's own line names the source by its place in the
// package; the archive's bytes do not depend on it.
TEST(FirstRun, CompileErrorNamesTheSourceInThePackageAndShowsTheTracebackOnce) {
    TempDir temp;
    const fs::path package = temp / "clock";
    write_package(package);
    write_file(package / "lib" / "face.py", "def face(:\n    pass\n");
    const ProcessResult result = run(
        tool, {"bundle", host::to_qstring(package), "-o", host::to_qstring(temp / "c.kpa")}, "/");
    EXPECT_EQ(result.exit_code, 1);
    const std::size_t first = result.err.find("SyntaxError");
    // Without this stop, first + 1 would wrap to 0 when nothing was found.
    ASSERT_NE(first, std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("SyntaxError", first + 1), std::string::npos) << result.err;
    // The compiler itself knows the source only as face.py, so the folder in lib/face.py has to
    // come from the tool.
    EXPECT_NE(result.err.find("kpa-bundler: error: Error converting lib/face.py: "),
              std::string::npos)
        << result.err;
}

// Without -o, inside the package: the archive goes beside it, never into it.
TEST(FirstRun, DefaultArchiveInsideThePackageGoesBesideIt) {
    TempDir temp;
    const fs::path package = temp / host::from_utf8("my pkgs ü") / "clock";
    write_package(package);
    write_file(package / "lib" / "util.py", "U = 1\n");
    // Times are compared too, so a file rewritten with the same bytes would show.
    const test::Snapshot before = test::snapshot(package, test::Times::compared);
    // The package named from its root as "." and from a subfolder as "..": both must resolve to
    // the real folder, so the archive is clock.kpa beside it and takes no name from the dots.
    for (const auto& [working, folder] :
         {std::pair{package, QString(".")}, std::pair{package / "lib", QString("..")}}) {
        SCOPED_TRACE(host::to_utf8(working));
        const ProcessResult result = run(tool, {"bundle", folder, "--json"}, working);
        ASSERT_EQ(result.exit_code, 0) << result.err;
        const fs::path archive = package.parent_path() / "clock.kpa";
        EXPECT_EQ(json_object(result.out)["archive"].toString().toStdString(),
                  host::to_utf8(archive));
        EXPECT_TRUE(fs::is_regular_file(archive));
        EXPECT_EQ(test::snapshot(package, test::Times::compared), before);
        // Otherwise the second round could pass on the first round's archive.
        fs::remove(archive);
    }
    // Elsewhere, the working folder as before.
    const ProcessResult elsewhere = run(tool, {"bundle", host::to_qstring(package)}, temp.path());
    ASSERT_EQ(elsewhere.exit_code, 0) << elsewhere.err;
    EXPECT_TRUE(fs::is_regular_file(temp / "clock.kpa"));
}

// bundle says what check warns of before it writes the archive, and goes on unless --strict; a
// likely secret stops it unless --allow-secrets says it is meant to ship.
TEST(FirstRun, BundleWarnsOfWhatShouldNotShip) {
    TempDir temp;
    const fs::path package = temp / "clock";
    write_package(package);
    write_file(package / ".env", "TOKEN=secret\n");
    // The warning expected below names the folder .git once and not the file in it.
    write_file(package / ".git" / "config", "[core]\n");
    write_file(package / "__pycache__" / "x.pyc", "stale");
    write_file(package / "manifest.py", "# the package's own build manifest\n");
    const test::Snapshot before = test::snapshot(package);
    const QString archive = host::to_qstring(temp / "clock.kpa");

    const ProcessResult stopped =
        run(tool, {"bundle", host::to_qstring(package), "-o", archive}, "/");
    EXPECT_EQ(stopped.exit_code, 1) << stopped.err;
    EXPECT_NE(stopped.err.find("kpa-bundler: error: .env: Looks like a secret"), std::string::npos)
        << stopped.err;
    EXPECT_FALSE(fs::exists(temp / "clock.kpa"));
    EXPECT_EQ(test::snapshot(package), before);

    // The flag turns the error into a warning: the run succeeds, yet .env is still named below.
    const ProcessResult bundled =
        run(tool, {"bundle", host::to_qstring(package), "-o", archive, "--allow-secrets"}, "/");
    ASSERT_EQ(bundled.exit_code, 0) << bundled.err;
    for (const char* named :
         {".env: Looks like a secret", ".git: A version-control folder",
          "__pycache__: A Python byte-code cache", "manifest.py: The package's own"}) {
        EXPECT_NE(bundled.err.find(std::string("kpa-bundler: warning: ") + named),
                  std::string::npos)
            << named << "\n"
            << bundled.err;
    }
    // Position in the stream stands for order in time: the warnings come before the first mention
    // of saving.
    EXPECT_LT(bundled.err.find("kpa-bundler: warning:"), bundled.err.find("save"));
    EXPECT_TRUE(fs::is_regular_file(temp / "clock.kpa"));
    // The strict run below must find no archive, so this one has to be out of the way.
    fs::remove(temp / "clock.kpa");

    // --allow-secrets is given as well, so that it is --strict, and not the secret, that stops the
    // run.
    const ProcessResult strict = run(tool,
                                     {"bundle", host::to_qstring(package), "-o", archive,
                                      "--strict", "--allow-secrets", "--json"},
                                     "/");
    EXPECT_EQ(strict.exit_code, 1) << strict.err;
    EXPECT_NE(strict.err.find("kpa-bundler: warning: .env: "), std::string::npos) << strict.err;
    EXPECT_NE(strict.err.find("kpa-bundler: error: Not bundled: the package has warnings"),
              std::string::npos)
        << strict.err;
    EXPECT_TRUE(json_object(strict.out)["error"].toObject()["message"].toString().startsWith(
        "Not bundled"));
    EXPECT_FALSE(fs::exists(temp / "clock.kpa"));
    EXPECT_EQ(test::snapshot(package), before);
}

// A stop signal while the compiler works: one line on standard error, one JSON object on standard
// output, 128 + n, and the folder as it was.
TEST(FirstRun, StopSignalSaysTheFolderIsAsItWas) {
    TempDir temp;
    const fs::path package = temp / "clock";
    write_package(package);
    const test::Snapshot before = test::snapshot(package);
    const fs::path compilers = temp / "slow";
    fs::create_directories(compilers);
    // The slow compiler takes the real one's file name, because the tool looks for it under that
    // name.
    fs::copy_file(host::from_utf8(KPA_SLOW_COMPILER),
                  compilers / test::mpy_cross_program().filename());
    const fs::path pause = temp / "pause";
    const fs::path installed = test::install_tool_with_compiler(temp / "usr", tool, compilers);

    for (const int signal_number : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal_number);
        // A "waiting" file left by the first signal's round would let the second signal go out
        // before its compiler had started.
        fs::remove_all(pause);
        fs::create_directories(pause);
        // Driven directly and not through run(), which returns only when the program has ended;
        // here the test has to act while it works.
        QProcess process;
        // The compiler waits at the second source, for ever: the run is caught compiling.
        QProcessEnvironment environment = without_display();
        // Set for the bundler but meant for the compiler, which inherits the environment of the
        // program that starts it.
        environment.insert("KPA_FAKE_COMPILER_FOLDER", host::to_qstring(pause));
        environment.insert("KPA_FAKE_COMPILER_PAUSE_AT", "2");
        process.setProcessEnvironment(environment);
        process.start(host::to_qstring(installed),
                      {"bundle", host::to_qstring(package), "-o",
                       host::to_qstring(temp / "clock.kpa"), "--json"});
        ASSERT_TRUE(process.waitForStarted(30000));
        // Polls for the file that marks the compiler as waiting, for about 30 seconds at most
        // (6000 times 5 ms).
        for (int i = 0; i < 6000 && !fs::exists(pause / "waiting"); ++i) {
            QThread::msleep(5);
        }
        // The loop also ends when its time is up, and a signal sent then would hit the run at an
        // unknown step.
        ASSERT_TRUE(fs::exists(pause / "waiting"));
        ::kill(static_cast<pid_t>(process.processId()), signal_number);
        ASSERT_TRUE(process.waitForFinished(30000));
        // QProcess reports a process killed by a signal as CrashExit, so NormalExit shows that the
        // program caught the signal and ended by itself.
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
        // 130 for SIGINT (2) and 143 for SIGTERM (15), as a shell reports them.
        EXPECT_EQ(process.exitCode(), 128 + signal_number);
        const std::string err = process.readAllStandardError().toStdString();
        EXPECT_NE(err.find("kpa-bundler: interrupted; the package folder is as it was\n"),
                  std::string::npos)
            << err;
        const QJsonObject error =
            json_object(process.readAllStandardOutput().toStdString())["error"].toObject();
        EXPECT_EQ(error["message"].toString(), "interrupted; the package folder is as it was");
        EXPECT_EQ(test::snapshot(package), before);
        EXPECT_FALSE(fs::exists(temp / "clock.kpa"));
    }
}

}  // namespace
}  // namespace kpa::app
