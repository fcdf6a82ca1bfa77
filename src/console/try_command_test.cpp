// `try` through the real program, with the real compiler and the real MicroPython port in its real
// sandbox: what a package developer sees, and what the package's code cannot reach.

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "host/paths.h"
#include "support/test_support.h"
#include "version/version.h"

#ifndef _WIN32
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>
#endif

namespace kpa::console {
namespace {

namespace fs = std::filesystem;
using host::from_utf8;
using host::to_qstring;
using host::to_utf8;

using ToolRun = test::ProcessResult;

ToolRun kpa_bundler(const QStringList& arguments, const fs::path& working_directory,
                    const std::map<QString, QString>& environment = {}) {
    return test::run_process(from_utf8(KPA_BUNDLER), arguments, working_directory, 120000,
                             test::headless_environment(environment));
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

QJsonObject json_of(const std::string& text) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(text), &error);
    EXPECT_TRUE(document.isObject()) << text;
    return document.object();
}

class TryCommand : public ::testing::Test {
protected:
    // A package folder `name` in the test's folder with the clock manifest and `files`.
    fs::path package(const std::string& name,
                     const std::vector<std::pair<std::string, std::string>>& files) {
        const fs::path folder = dir_ / from_utf8(name);
        write_file(folder / "manifest.yml", test::clock_manifest);
        for (const auto& [path, text] : files) {
            write_file(folder / from_utf8(path), text);
        }
        return folder;
    }

    ToolRun try_it(const fs::path& target, const QStringList& options = {},
                   const std::map<QString, QString>& environment = {}) {
        return kpa_bundler(QStringList{"try", to_qstring(target)} + options, dir_.path(),
                           environment);
    }

    TempDir dir_;
};

// The rows a developer meets, each tried from its folder (bundled to a temporary archive first).
TEST_F(TryCommand, ReportsHowTheImportWent) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
        QStringList options;
        int exit_code;
        std::vector<std::string> out;
    };
    const std::vector<Case> cases = {
        {"imports",
         {{"__init__.py", "from .lib import face\n"},
          {"lib/face.py", "import time, json\nHANDS = 2\n"}},
         {},
         0,
         {"imports: imported on MicroPython " + std::string(version::try_micropython_version)}},
        {"raises",
         {{"__init__.py", "from .lib import face\n"},
          {"lib/face.py", "HANDS = 2\n\ndef draw():\n    return HANDS[0]\n\ndraw()\n"}},
         {},
         1,
         {"raises: the import failed", "File \"lib/face.py\", line 4, in draw",
          "File \"lib/face.py\", line 6, in <module>", "TypeError"}},
        {"device",
         {{"__init__.py",
           "import machine\nfrom neopixel import NeoPixel\n"
           "strip = NeoPixel(machine.Pin(4, machine.Pin.OUT), 8)\n"}},
         {},
         0,
         {"device: imported", "needs on the device: machine, neopixel"}},
        {"typo",
         {{"__init__.py", "import machine\nimport utlis\n"}},
         {},
         1,
         {"typo: the import failed", "File \"__init__.py\", line 3, in <module>",
          "ImportError: no module named 'utlis'", "needs on the device: machine",
          "found nowhere (not in the package, in MicroPython or among the device's own "
          "modules): utlis"}},
        {"forever",
         {{"__init__.py", "while True:\n    pass\n"}},
         {"--time-limit", "1"},
         1,
         {"forever: the import failed", "the import did not finish in 1 s"}},
        // MicroPython's heap, and memory that Node.js would only reserve (a limit on data, not
        // on the address space WebAssembly reserves).
        {"heap",
         {{"__init__.py", "big = bytearray(1500 * 1024 * 1024)\n"}},
         {},
         1,
         {"MemoryError"}},
        {"buffers",
         {{"__init__.py", "import js\nbig = js.ArrayBuffer.new(3000000000)\n"}},
         {},
         1,
         {"failed in JavaScript: RangeError"}},
    };
    fs::create_directories(dir_ / "tmp");
    for (const Case& row : cases) {
        const fs::path folder = package(row.name, row.files);
        const test::Snapshot before = test::snapshot(folder);
        const auto start = std::chrono::steady_clock::now();
        const ToolRun run = try_it(folder, row.options, {{"TMPDIR", to_qstring(dir_ / "tmp")}});
        EXPECT_EQ(run.exit_code, row.exit_code) << row.name << "\n" << run.out << run.err;
        for (const std::string& line : row.out) {
            EXPECT_TRUE(contains(run.out, line)) << row.name << ": " << line << "\n" << run.out;
        }
        EXPECT_EQ(contains(run.err, "kpa-bundler: error: "), row.exit_code != 0) << row.name << "\n"
                                                                                 << run.err;
        EXPECT_EQ(test::snapshot(folder), before) << row.name;
        if (std::string(row.name) == "forever") {
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
        }
    }
    // The temporary archives are gone.
    EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
}

// A TMPDIR that does not exist: the temporary archive goes to /tmp, not to the root.
TEST_F(TryCommand, TemporaryArchiveWithoutItsTmpdir) {
    const fs::path folder = package("clock", {{"__init__.py", "X = 1\n"}});
    const ToolRun run = try_it(folder, {}, {{"TMPDIR", to_qstring(dir_ / "nowhere")}});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(contains(run.err, "bundled as /tmp/kpa-try-")) << run.err;
}

// An archive as a script reads it: the error names the package's file and line, and the frames
// are there one by one.
TEST_F(TryCommand, ArchiveWithJson) {
    const fs::path folder = package(
        "clock", {{"__init__.py", "from .lib import face\n"},
                  {"lib/face.py", "import machine\n\nraise ValueError('no \\x1b[31mhands')\n"},
                  {"ui/face.py", "X = 1\n"}});
    const ToolRun bundled = kpa_bundler(
        {"bundle", to_qstring(folder), "-o", to_qstring(dir_ / "clock.kpa")}, dir_.path());
    ASSERT_EQ(bundled.exit_code, 0) << bundled.err;

    const ToolRun text = try_it(dir_ / "clock.kpa");
    EXPECT_EQ(text.exit_code, 1);
    // The compiler embeds "face.py", which two files of the package share.
    EXPECT_TRUE(contains(text.out,
                         "File \"face.py\", line 3, in <module>  (one of lib/face.py "
                         "ui/face.py)"))
        << text.out;
    // What the package's code says cannot drive the terminal.
    EXPECT_FALSE(contains(text.out + text.err, "\x1b")) << text.out << text.err;
    EXPECT_TRUE(contains(text.out, "\\x1B[31mhands")) << text.out;

    const ToolRun json = try_it(dir_ / "clock.kpa", {"--json"});
    EXPECT_EQ(json.exit_code, 1);
    const QJsonObject report = json_of(json.out);
    EXPECT_EQ(report["package"].toString(), "clock");
    EXPECT_EQ(report["imported"].toBool(true), false);
    EXPECT_EQ(report["micropython"].toString().toStdString(), version::try_micropython_version);
    EXPECT_EQ(report["needs_on_device"].toArray(), QJsonArray{"machine"});
    const QJsonArray frames = report["frames"].toArray();
    ASSERT_EQ(frames.size(), 2);
    EXPECT_EQ(frames[1].toObject()["path"].toString(), "face.py");
    EXPECT_EQ(frames[1].toObject()["candidates"].toArray(),
              (QJsonArray{"lib/face.py", "ui/face.py"}));
    EXPECT_EQ(frames[1].toObject()["line"].toInt(), 3);
    EXPECT_TRUE(report["error"].toObject()["message"].toString().contains("ValueError"));
}

// The package's code reaches Node.js through `import js`; in the sandbox it finds neither the
// host's files nor its network, and starts no process.
#ifndef _WIN32
// A listener on the host's loopback; the connections that reached it are counted afterwards
// (the system completes them without an accept).
class Listener {
public:
    Listener() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            return;
        }
        port_ = ntohs(address.sin_port);
        ::fcntl(fd_, F_SETFL, O_NONBLOCK);
    }
    ~Listener() { ::close(fd_); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    int port() const { return port_; }
    int connections() const {
        int count = 0;
        for (int client; (client = ::accept(fd_, nullptr, nullptr)) >= 0; ++count) {
            ::close(client);
        }
        return count;
    }

private:
    int fd_;
    int port_ = 0;
};

TEST_F(TryCommand, TheHostIsOutOfReach) {
    const Listener listener;
    ASSERT_NE(listener.port(), 0);
    const fs::path marker = dir_ / "marker.txt";
    write_file(marker, "marker-7d41a9\n");
    // An access time older than the file's change, which any read would move (relatime too).
    const utimbuf old{1000000000, 2000000000};
    ASSERT_EQ(::utime(to_utf8(marker).c_str(), &old), 0);
    // Network first: a worker thread connects while the import waits for its answer.
    const std::string code =
        "import js\n"
        "threads = js.process.getBuiltinModule('worker_threads')\n"
        "flag = js.Int32Array.new(js.SharedArrayBuffer.new(4))\n"
        "options = js.JSON.parse('{\"eval\": true}')\n"
        "options.workerData = flag\n"
        "threads.Worker.new(\"\"\"\n"
        "const flag = require('worker_threads').workerData;\n"
        "const done = (v) => { Atomics.store(flag, 0, v); Atomics.notify(flag, 0); };\n"
        "require('net').connect(" +
        std::to_string(listener.port()) +
        ", '127.0.0.1').on('connect', () => done(1)).on('error', () => done(2));\n"
        "\"\"\", options)\n"
        "js.Atomics.wait(flag, 0, 0, 5000)\n"
        "print('network', ['none', 'connected', 'refused'][flag[0]])\n"
        // A copy of Node.js, which would have memory limits of its own.
        "spawned = js.process.getBuiltinModule('child_process').spawnSync(\n"
        "    js.process.execPath, js.JSON.parse('[\"-e\", \"0\"]'))\n"
        "print('spawn', js.JSON.stringify(spawned))\n"
        "fs = js.process.getBuiltinModule('fs')\n"
        "print('root', js.JSON.stringify(fs.readdirSync('/').sort()))\n"
        "print('read', fs.readFileSync('" +
        to_utf8(marker) + "', 'utf8'))\n";
    const fs::path folder = package("reach", {{"__init__.py", code}});
    const ToolRun run = try_it(folder);
    EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
    EXPECT_TRUE(contains(run.err, "network refused")) << run.err;
    EXPECT_TRUE(contains(run.err, "spawn {\"error\":{\"errno\":-1,\"code\":\"EPERM\"")) << run.err;
    EXPECT_TRUE(contains(run.out, "ENOENT")) << run.out;
    // The root holds the runtime's files alone: no home, no temporary folder, no /proc or /dev.
    const std::size_t root = run.err.find("root [");
    ASSERT_NE(root, std::string::npos) << run.err;
    const std::string listed = run.err.substr(root, run.err.find('\n', root) - root);
    EXPECT_TRUE(contains(listed, "\"kpa-try\"")) << listed;
    for (const char* host_folder : {"home", "root", "tmp", "proc", "dev", "sys", "run", "var",
                                    "work", "opt", "srv", "mnt", "media", "boot"}) {
        EXPECT_FALSE(contains(listed, "\"" + std::string(host_folder) + "\"")) << listed;
    }
    EXPECT_EQ(listener.connections(), 0);
    EXPECT_FALSE(contains(run.out + run.err, "marker-7d41a9")) << run.out << run.err;
    struct stat facts {};
    ASSERT_EQ(::stat(to_utf8(marker).c_str(), &facts), 0);
    EXPECT_EQ(facts.st_atime, old.actime);
}
#endif

#ifndef _WIN32
// A /proc file's bytes; empty for a thread or process that ended since it was listed.
std::string read_if_there(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// The children of process `pid`, by their command names.
std::vector<std::pair<qint64, std::string>> children_of(qint64 pid) {
    std::vector<std::pair<qint64, std::string>> children;
    std::error_code error;
    const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const fs::directory_entry& task : fs::directory_iterator(tasks, error)) {
        std::istringstream listed(read_if_there(task.path() / "children"));
        for (qint64 child = 0; listed >> child;) {
            const std::string name = read_if_there("/proc/" + std::to_string(child) + "/comm");
            children.emplace_back(child, name.substr(0, name.find('\n')));
        }
    }
    return children;
}

// A stop while the package's code runs ends the sandbox with everything in it, and the temporary
// archive goes.
TEST_F(TryCommand, StopsWhenSignalled) {
    const fs::path folder = package("forever", {{"__init__.py", "while True:\n    pass\n"}});
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("TMPDIR", to_qstring(dir_ / "tmp"));
    fs::create_directories(dir_ / "tmp");
    QProcess tool;
    tool.setProcessEnvironment(environment);
    tool.start(to_qstring(from_utf8(KPA_BUNDLER)),
               {"try", to_qstring(folder), "--time-limit", "100", "--json"});
    ASSERT_TRUE(tool.waitForStarted(60000));
    qint64 sandbox = 0;
    for (int i = 0; i < 600 && sandbox == 0; ++i) {
        tool.waitForFinished(100);
        for (const auto& [child, name] : children_of(tool.processId())) {
            if (name == "bwrap") {
                sandbox = child;
            }
        }
    }
    ASSERT_NE(sandbox, 0) << "no sandbox started";
    ::kill(static_cast<pid_t>(tool.processId()), SIGTERM);
    ASSERT_TRUE(tool.waitForFinished(10000));
    EXPECT_EQ(tool.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(tool.exitCode(), 128 + SIGTERM);
    const std::string out = tool.readAllStandardOutput().toStdString();
    EXPECT_TRUE(json_of(out)["error"].toObject()["message"].toString().contains("interrupted"))
        << out;
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
        gone = !fs::exists("/proc/" + std::to_string(sandbox));
        QThread::msleep(50);
    }
    EXPECT_TRUE(gone) << "the sandbox outlived the tool";
    EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
}
#endif

// Without what the sandbox needs, try says so and runs nothing; an archive that is not a
// package's is refused.
TEST_F(TryCommand, RefusesWithoutItsSandbox) {
    const fs::path folder = package("clock", {{"__init__.py", "X = 1\n"}});
    const ToolRun bundled = kpa_bundler(
        {"bundle", to_qstring(folder), "-o", to_qstring(dir_ / "clock.kpa")}, dir_.path());
    ASSERT_EQ(bundled.exit_code, 0) << bundled.err;

    // PATHs of the test's own: an old node; no bwrap.
    const fs::path bin = dir_ / "bin";
    write_file(bin / "old" / "node", "#!/bin/sh\necho v14.21.3\n");
    fs::permissions(bin / "old" / "node", fs::perms::owner_all);
    fs::create_directories(bin / "nobwrap");
    fs::create_symlink(fs::canonical(test::node_program()), bin / "nobwrap" / "node");
    // A system that refuses bwrap its namespaces, as a container may.
    fs::create_directories(bin / "refused");
    fs::create_symlink(fs::canonical(test::node_program()), bin / "refused" / "node");
    write_file(bin / "refused" / "bwrap",
               "#!/bin/sh\necho 'bwrap: No permissions to creating new namespace' >&2\nexit 1\n");
    fs::permissions(bin / "refused" / "bwrap", fs::perms::owner_all);

    const fs::path evil = dir_ / "evil.kpa";
    const test::ProcessResult zipped =
        test::run_process(test::python_program(), {"-c",
                                                   "import zipfile, sys\n"
                                                   "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                                                   "    z.writestr('clock/__init__.py', 'X = 1')\n"
                                                   "    z.writestr('clock/../../x.py', 'X = 2')\n",
                                                   to_qstring(evil)});
    ASSERT_EQ(zipped.exit_code, 0) << zipped.err;
    write_file(dir_ / "notes.kpa", "not an archive");

    struct Case {
        fs::path archive;
        std::map<QString, QString> environment;
        std::string says;
    };
    const std::vector<Case> cases = {
        {dir_ / "clock.kpa", {{"PATH", to_qstring(bin / "old")}}, "needs Node.js 16 or later"},
        {dir_ / "clock.kpa", {{"PATH", to_qstring(bin / "nobwrap")}}, "bubblewrap"},
        {dir_ / "clock.kpa",
         {{"PATH", to_qstring(bin / "refused")}},
         "cannot make its sandbox on this host (bwrap: No permissions"},
        {evil, {}, "clock/../../x.py"},
        {dir_ / "notes.kpa", {}, "Cannot read the archive"},
        {dir_ / "missing.kpa", {}, "no such archive or folder"},
    };
    for (const Case& row : cases) {
        const ToolRun run = try_it(row.archive, {"--json"}, row.environment);
        EXPECT_EQ(run.exit_code, 1) << row.says << "\n" << run.err;
        EXPECT_TRUE(contains(run.err, row.says)) << row.says << "\n" << run.err;
        EXPECT_TRUE(json_of(run.out)["error"].toObject()["message"].toString().contains(
            QString::fromStdString(row.says)))
            << run.out;
    }
}

}  // namespace
}  // namespace kpa::console
