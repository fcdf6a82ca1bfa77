// The installed program as a person uses it: its real Qt dialogs on a real X server (Xvfb),
// answered with keystrokes from xdotool.

#include <signal.h>

#include <QByteArray>
#include <QDeadlineTimer>
#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRect>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "host/paths.h"
#include "support/test_support.h"
#include "support/zip_reader.h"

namespace kpa::app {
namespace {

namespace fs = std::filesystem;

// Each wait is generous for a loaded two-core machine, and bounded: the test never hangs.
using test::wait_ms;
constexpr int stop_ms = 5000;

// A child process that is ended however the test ends.
class Child {
public:
    Child(const QString& program, const QStringList& arguments,
          const QProcessEnvironment& environment, const fs::path& working_directory = {}) {
        process_.setProcessEnvironment(environment);
        if (!working_directory.empty()) {
            process_.setWorkingDirectory(host::to_qstring(working_directory));
        }
        process_.start(program, arguments);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { stop(); }

    QProcess& process() { return process_; }

    // Asked politely first: a killed X server leaves its lock file and socket behind.
    void stop() {
        if (process_.state() == QProcess::NotRunning) {
            return;
        }
        process_.terminate();
        if (!process_.waitForFinished(stop_ms)) {
            process_.kill();
            process_.waitForFinished(stop_ms);
        }
    }

    bool finish(int timeout_ms) {
        if (!process_.waitForFinished(timeout_ms)) {
            stop();
            return false;
        }
        return true;
    }

    std::string output() {
        out_ += process_.readAllStandardOutput().toStdString();
        return out_;
    }
    std::string errors() {
        err_ += process_.readAllStandardError().toStdString();
        return err_;
    }

private:
    QProcess process_;
    std::string out_;
    std::string err_;
};

struct Outcome {
    bool finished = false;
    int exit_code = -1;
    std::string out;
    std::string err;
};

Outcome run(const QString& program, const QStringList& arguments,
            const QProcessEnvironment& environment, int timeout_ms = wait_ms) {
    Child child(program, arguments, environment);
    Outcome outcome;
    outcome.finished =
        child.finish(timeout_ms) && child.process().exitStatus() == QProcess::NormalExit;
    outcome.exit_code = outcome.finished ? child.process().exitCode() : -1;
    outcome.out = child.output();
    outcome.err = child.errors();
    return outcome;
}

// Xvfb picks a free display itself and names it once it accepts clients, so parallel runs never
// race for one.
constexpr int screen_width = 1280;
constexpr int screen_height = 1024;

class XServer {
public:
    XServer(const QString& xvfb, const QProcessEnvironment& environment)
        : server_(xvfb,
                  {"-displayfd", "1", "-screen", "0",
                   QString("%1x%2x24").arg(screen_width).arg(screen_height), "-nolisten", "tcp",
                   "-noreset"},
                  environment) {
        const QDeadlineTimer deadline(wait_ms);
        std::string out;
        while (out.find('\n') == std::string::npos && !deadline.hasExpired() &&
               server_.process().state() != QProcess::NotRunning) {
            server_.process().waitForReadyRead(static_cast<int>(deadline.remainingTime()));
            out = server_.output();
        }
        if (const std::size_t end = out.find('\n'); end != std::string::npos) {
            display_ = ":" + out.substr(0, end);
        }
    }

    // Empty when the server did not come up.
    const std::string& display() const { return display_; }
    std::string errors() { return server_.errors(); }

private:
    Child server_;
    std::string display_;
};

class XDoTool {
public:
    XDoTool(const QString& program, const QProcessEnvironment& environment)
        : program_(program), environment_(environment) {}

    Outcome call(const QStringList& arguments, int timeout_ms = wait_ms) const {
        return run(program_, arguments, environment_, timeout_ms);
    }

    // The id of the shown window with exactly this title, empty when none appears in time.
    // xdotool gives up when a window vanishes while it looks at it; it is asked again then.
    std::string wait_for_window(const std::string& title, std::string& last_failure) const {
        const QDeadlineTimer deadline(wait_ms);
        while (!deadline.hasExpired()) {
            const Outcome found = call({"search", "--sync", "--onlyvisible", "--name",
                                        QString::fromStdString("^" + title + "$")},
                                       static_cast<int>(deadline.remainingTime()));
            if (found.finished && found.exit_code == 0) {
                return found.out.substr(0, found.out.find('\n'));
            }
            last_failure = found.err;
            QThread::msleep(100);
        }
        return {};
    }

    // The window's place and size as the X server has it; all 0 when it cannot be read.
    QRect geometry(const std::string& window) const {
        const Outcome read = call({"getwindowgeometry", "--shell", QString::fromStdString(window)});
        std::map<std::string, int> values;
        std::size_t start = 0;
        while (start < read.out.size()) {
            const std::size_t end = std::min(read.out.find('\n', start), read.out.size());
            const std::string line = read.out.substr(start, end - start);
            if (const std::size_t equals = line.find('='); equals != std::string::npos) {
                values[line.substr(0, equals)] = std::atoi(line.c_str() + equals + 1);
            }
            start = end + 1;
        }
        return {values["X"], values["Y"], values["WIDTH"], values["HEIGHT"]};
    }

    // The geometry once `settled` holds of it, or as it is after a few seconds: the program
    // places a window just after showing it.
    template <typename Predicate>
    QRect settled_geometry(const std::string& window, Predicate settled) const {
        const QDeadlineTimer deadline(stop_ms);
        QRect shown = geometry(window);
        while (!settled(shown) && !deadline.hasExpired()) {
            QThread::msleep(50);
            shown = geometry(window);
        }
        return shown;
    }

    // For failure messages: the titles of the windows on the screen.
    std::string shown_windows() const {
        return call({"search", "--onlyvisible", "--name", ".", "getwindowname", "%@"}).out;
    }

    // Keys go to the focused window; without a window manager the test gives it the focus. An
    // empty text only confirms the window's default button.
    bool answer(const std::string& window, const std::string& text) const {
        QList<QStringList> steps{{"windowfocus", "--sync", QString::fromStdString(window)}};
        if (!text.empty()) {
            steps << QStringList{"key", "ctrl+a"}
                  << QStringList{"type", "--delay", "20", QString::fromStdString(text)};
        }
        steps << QStringList{"key", "Return"};
        for (const QStringList& step : steps) {
            const Outcome done = call(step);
            if (!done.finished || done.exit_code != 0) {
                ADD_FAILURE() << "xdotool " << step.join(' ').toStdString() << ": " << done.err;
                return false;
            }
        }
        return true;
    }

private:
    QString program_;
    QProcessEnvironment environment_;
};

// The program's environment on `server`: Qt's own dialogs on X, whatever desktop the test runs
// in, and settings and runtime folders of the test's own below `temp` (the file dialogs keep
// their history in the user's settings).
QProcessEnvironment desktop_environment(QProcessEnvironment environment, const XServer& server,
                                        const fs::path& temp) {
    environment.insert("DISPLAY", QString::fromStdString(server.display()));
    environment.insert("QT_QPA_PLATFORM", "xcb");
    environment.remove("QT_QPA_PLATFORMTHEME");
    environment.remove("WAYLAND_DISPLAY");
    environment.insert("XDG_CONFIG_HOME", host::to_qstring(temp / "config"));
    const fs::path runtime = temp / "runtime";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    environment.insert("XDG_RUNTIME_DIR", host::to_qstring(runtime));
    return environment;
}

// Every test drives the real dialogs on an X server of its own, below a temporary folder of its
// own.
class KpaBundler : public ::testing::Test {
protected:
    void SetUp() override {
        const QString xvfb = QStandardPaths::findExecutable("Xvfb");
        const QString xdotool = QStandardPaths::findExecutable("xdotool");
        xprop = QStandardPaths::findExecutable("xprop");
        if (xvfb.isEmpty() || xdotool.isEmpty() || xprop.isEmpty()) {
            GTEST_SKIP() << "Xvfb, xdotool or xprop is not on PATH (Debian packages xvfb, xdotool "
                            "and x11-utils, installed by scripts/install-deps): the real dialogs "
                            "cannot be driven";
        }
        server.emplace(xvfb, QProcessEnvironment::systemEnvironment());
        ASSERT_FALSE(server->display().empty()) << "Xvfb did not start: " << server->errors();
        environment =
            desktop_environment(QProcessEnvironment::systemEnvironment(), *server, temp.path());
        keys.emplace(xdotool, environment);
    }

    test::TempDir temp;
    QString xprop;
    std::optional<XServer> server;
    QProcessEnvironment environment;
    std::optional<XDoTool> keys;
};

TEST_F(KpaBundler, BundlesAFolderThroughItsRealDialogs) {
    // No letter outside the keyboard map: xdotool would type it through a key it remaps for the
    // moment, which the program may read back after the mapping is gone.
    const fs::path package = temp / "my 'packages'" / "clock";
    test::write_file(package / "__init__.py", "def start():\n    return 'tick'\n");
    test::write_file(package / "app.py", "import time\n\ndef now():\n    return time.time()\n");
    test::write_file(package / "icon.png", std::string("\x89PNG\r\n\x1a\n\0\0", 10));
    test::write_file(package / "manifest.yml", std::string(test::clock_manifest));
    const fs::path save_folder = temp / "saved here";
    fs::create_directories(save_folder);
    const test::Snapshot before = test::snapshot(package);

    // The source tree is the tool's layout: mpy-cross/ lies in the working directory.
    Child tool(host::to_qstring(host::from_utf8(KPA_BUNDLER)), {}, environment,
               test::compiler_base());
    ASSERT_TRUE(tool.process().waitForStarted(wait_ms))
        << tool.process().errorString().toStdString();

    const auto answer = [&](const std::string& title, const std::string& text) {
        std::string last_failure;
        const std::string window = keys->wait_for_window(title, last_failure);
        if (window.empty()) {
            const std::string shown = keys->shown_windows();
            tool.stop();
            ADD_FAILURE() << "no window \"" << title << "\" (" << last_failure << "); shown:\n"
                          << shown << "the tool's output:\n"
                          << tool.output() << tool.errors();
            return false;
        }
        // The application's icon on every window: the sizes it carries (xprop shows the first
        // 64 KiB, up to 128 x 128).
        const Outcome icon =
            run(xprop, {"-id", QString::fromStdString(window), "_NET_WM_ICON"}, environment);
        for (const char* size : {"16 x 16", "22 x 22", "24 x 24", "48 x 48", "128 x 128"}) {
            EXPECT_NE(icon.out.find(std::string("Icon (") + size + "):"), std::string::npos)
                << "\"" << title << "\" lacks the " << size << " icon: " << icon.err;
        }
        // Every window in the middle of the screen (no window manager places them here), and
        // the save chooser wide enough for its columns.
        const QRect placed = keys->settled_geometry(window, [](const QRect& shown) {
            return std::abs(shown.center().x() - screen_width / 2) <= 2 &&
                   std::abs(shown.center().y() - screen_height / 2) <= 2;
        });
        EXPECT_NEAR(placed.center().x(), screen_width / 2, 2) << title;
        EXPECT_NEAR(placed.center().y(), screen_height / 2, 2) << title;
        if (title == "Save bundled file") {
            EXPECT_GE(placed.width(), 900) << title;
            EXPECT_GE(placed.height(), 560) << title;
        }
        return keys->answer(window, text);
    };
    ASSERT_TRUE(answer("Select folder to bundle", host::to_utf8(package)));
    // A name without the extension: the chooser adds .kpa.
    ASSERT_TRUE(answer("Save bundled file", host::to_utf8(save_folder / "bundle")));
    ASSERT_TRUE(answer("Success", ""));

    ASSERT_TRUE(tool.finish(wait_ms)) << "the tool did not end after the success notice";
    EXPECT_EQ(tool.process().exitStatus(), QProcess::NormalExit) << tool.errors();
    EXPECT_EQ(tool.process().exitCode(), 0) << tool.errors();

    std::set<std::string> saved;
    for (const fs::directory_entry& entry : fs::directory_iterator(save_folder)) {
        saved.insert(host::to_utf8(entry.path().filename()));
    }
    ASSERT_EQ(saved, std::set<std::string>{"bundle.kpa"});

    const test::ZipContents archive = test::read_zip(save_folder / "bundle.kpa");
    EXPECT_TRUE(archive.intact);
    std::vector<std::string> names = archive.names();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names,
              (std::vector<std::string>{"clock/__init__.mpy", "clock/app.mpy", "clock/icon.png",
                                        "clock/manifest.mpy", "clock/manifest.yml"}));
    std::map<std::string, std::string> bytes;
    for (const test::ZipEntry& entry : archive.entries) {
        bytes[entry.name] = entry.bytes;
    }
    for (const char* compiled : {"clock/__init__.mpy", "clock/app.mpy", "clock/manifest.mpy"}) {
        // MicroPython's .mpy header: 'M', then the bytecode version.
        EXPECT_TRUE(bytes[compiled].starts_with("M\x06")) << compiled;
    }
    EXPECT_EQ(bytes["clock/icon.png"], before.at("icon.png").bytes);
    EXPECT_EQ(bytes["clock/manifest.yml"], std::string(test::clock_manifest));

    EXPECT_EQ(test::snapshot(package), before);
    // The next folder chooser opens in the folder just bundled: the tool's one settings file says
    // where.
    const std::string settings =
        test::read_file(temp / "config" / "kpa-bundler" / "kpa-bundler.conf");
    EXPECT_NE(settings.find("last_bundled_folder="), std::string::npos) << settings;
    EXPECT_NE(settings.find("clock"), std::string::npos) << settings;
}

// What should not ship is told in one warning notice before the save chooser, and the run goes on.
// The notice of what should not ship comes before the save chooser. With a likely secret listed
// its default button is "Cancel bundling", which ends the run with the folder as it was and no
// archive; with junk alone it is "Bundle anyway", and the run goes on.
TEST_F(KpaBundler, WarnsOfWhatShouldNotShipBeforeTheSaveChooser) {
    const fs::path package = temp / "packages" / "clock";
    test::write_file(package / "__init__.py", "def start():\n    return 'tick'\n");
    test::write_file(package / "manifest.yml", std::string(test::clock_manifest));
    test::write_file(package / ".env", "TOKEN=secret\n");
    test::write_file(package / ".git" / "config", "[core]\n");
    const fs::path save_folder = temp / "saved";
    fs::create_directories(save_folder);

    std::string last_failure;

    // Returns with the notice's default button taken.
    const auto run_to_the_notice = [&](Child& tool) {
        EXPECT_TRUE(tool.process().waitForStarted(wait_ms));
        const std::string chooser = keys->wait_for_window("Select folder to bundle", last_failure);
        ASSERT_FALSE(chooser.empty()) << last_failure << tool.errors();
        ASSERT_TRUE(keys->answer(chooser, host::to_utf8(package)));
        const std::string warning = keys->wait_for_window("Warning", last_failure);
        ASSERT_FALSE(warning.empty()) << last_failure << keys->shown_windows() << tool.errors();
        EXPECT_EQ(keys->shown_windows().find("Save bundled file"), std::string::npos);
        ASSERT_TRUE(keys->answer(warning, ""));
    };

    const test::Snapshot before = test::snapshot(package);
    {
        Child tool(host::to_qstring(host::from_utf8(KPA_BUNDLER)), {}, environment, temp.path());
        run_to_the_notice(tool);
        ASSERT_TRUE(tool.finish(wait_ms)) << keys->shown_windows() << tool.errors();
        EXPECT_EQ(tool.process().exitCode(), 0) << tool.errors();
        EXPECT_TRUE(fs::is_empty(save_folder));
        EXPECT_EQ(test::snapshot(package), before);
    }

    fs::remove(package / ".env");
    Child tool(host::to_qstring(host::from_utf8(KPA_BUNDLER)), {}, environment, temp.path());
    run_to_the_notice(tool);
    const std::string save = keys->wait_for_window("Save bundled file", last_failure);
    ASSERT_FALSE(save.empty()) << last_failure << keys->shown_windows() << tool.errors();
    ASSERT_TRUE(keys->answer(save, host::to_utf8(save_folder / "clock.kpa")));
    const std::string success = keys->wait_for_window("Success", last_failure);
    ASSERT_FALSE(success.empty()) << last_failure << keys->shown_windows() << tool.errors();
    ASSERT_TRUE(keys->answer(success, ""));
    ASSERT_TRUE(tool.finish(wait_ms));
    EXPECT_EQ(tool.process().exitCode(), 0) << tool.errors();
    // Junk stops nothing: the user may mean to ship it.
    EXPECT_EQ(test::read_zip(save_folder / "clock.kpa").names().size(), 4u);
}

// A stop signal while the save chooser waits for the user closes it and puts the package folder
// back, times included, before the tool exits 128 + 15.
TEST_F(KpaBundler, TerminatedWhileTheSaveChooserIsOpenLeavesTheFolderAsItWas) {
    const fs::path package = temp / "packages" / "clock";
    test::write_file(package / "__init__.py", "def start():\n    return 'tick'\n");
    test::write_file(package / "manifest.py", "OWN = 'mine'\n");
    test::write_file(package / "manifest.yml", std::string(test::clock_manifest));
    // Older than anything the run could write, so that a time it fails to put back shows.
    for (const fs::path& path :
         {package / "__init__.py", package / "manifest.py", package / "manifest.yml", package}) {
        fs::last_write_time(path, fs::last_write_time(path) - std::chrono::hours(48));
    }
    const test::Snapshot before = test::snapshot(package, test::Times::compared);

    Child tool(host::to_qstring(host::from_utf8(KPA_BUNDLER)), {}, environment,
               test::compiler_base());
    ASSERT_TRUE(tool.process().waitForStarted(wait_ms));
    std::string last_failure;
    const std::string chooser = keys->wait_for_window("Select folder to bundle", last_failure);
    ASSERT_FALSE(chooser.empty()) << last_failure << tool.errors();
    ASSERT_TRUE(keys->answer(chooser, host::to_utf8(package)));
    // The package's own manifest.py, which the generated module replaces, is warned of first.
    const std::string warning = keys->wait_for_window("Warning", last_failure);
    ASSERT_FALSE(warning.empty()) << last_failure << keys->shown_windows() << tool.errors();
    ASSERT_TRUE(keys->answer(warning, ""));
    const std::string save = keys->wait_for_window("Save bundled file", last_failure);
    ASSERT_FALSE(save.empty()) << last_failure << keys->shown_windows() << tool.errors();
    // While it waits, the folder is as it was: the run compiled copies elsewhere.
    EXPECT_EQ(test::snapshot(package, test::Times::compared), before);

    ::kill(static_cast<pid_t>(tool.process().processId()), SIGTERM);
    ASSERT_TRUE(tool.finish(wait_ms)) << "the tool did not end after SIGTERM";
    EXPECT_EQ(tool.process().exitStatus(), QProcess::NormalExit) << tool.errors();
    EXPECT_EQ(tool.process().exitCode(), 128 + SIGTERM) << tool.errors();
    EXPECT_EQ(test::snapshot(package, test::Times::compared), before);
}

}  // namespace
}  // namespace kpa::app
