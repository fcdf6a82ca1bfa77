// The compile server with the real compiler program and the real Node.js: the same bytes through
// it as without it, its life over every end of a run, its peer checks, and the compiler program's
// fallback when the server dies or stalls.
#include "compiler/compile_server.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>
#include <QUuid>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bundle/compile_stage.h"
#include "compiler/compiler.h"
#include "compiler/mpy_cross_compiler.h"
#include "compiler/mpy_cross_locator.h"
#include "driver/driver_run.h"
#include "host/paths.h"
#include "manifest/manifest.h"
#include "manifest/manifest_module.h"
#include "support/proc_processes.h"
#include "support/test_support.h"

namespace kpa::test {
namespace {

namespace fs = std::filesystem;
using compiler::client_times;
using compiler::compile_server_times_variable;
using compiler::CompileServer;
using compiler::ServerTimes;

const QString socket_variable = compiler::compile_server_socket_variable;
const QString key_variable = compiler::compile_server_key_variable;
const std::string node_missing_line =
    "mpy-cross: Node.js (`node`) is needed to run this compiler; install it\n";

// Polls `done` until it holds or `timeout_ms` have passed; whether it held.
bool wait_until(const std::function<bool()>& done, int timeout_ms = 20000) {
    const QDeadlineTimer deadline(timeout_ms);
    while (!done()) {
        if (deadline.hasExpired()) {
            return false;
        }
        QThread::msleep(10);
    }
    return true;
}

// The compile server this process started; 0 when none runs.
qint64 server_process() { return compile_server_child(); }

struct Marked {
    qint64 pid;
    std::string command;  // arguments joined with spaces
};

// Every live process whose environment holds `entry` ("NAME=value"): a run's own processes, as
// each inherits the tool's environment.
std::vector<Marked> processes_with(const std::string& entry) {
    std::vector<Marked> found;
    std::error_code error;
    for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const std::string environment = read_proc(it->path() / "environ");
        std::istringstream entries(environment);
        bool marked = false;
        for (std::string line; std::getline(entries, line, '\0');) {
            marked = marked || line == entry;
        }
        if (marked) {
            std::string command = read_proc(it->path() / "cmdline");
            std::replace(command.begin(), command.end(), '\0', ' ');
            found.push_back({std::stoll(name), command});
        }
    }
    return found;
}

std::string describe(const std::vector<Marked>& processes) {
    std::string text;
    for (const Marked& process : processes) {
        text += std::to_string(process.pid) + ": " + process.command + "\n";
    }
    return text;
}

// Sets an environment variable of this process for a scope.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const QByteArray& value)
        : name_(name), had_(qEnvironmentVariableIsSet(name)), old_(qgetenv(name)) {
        qputenv(name, value);
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;
    ~ScopedVariable() {
        if (had_) {
            qputenv(name_, old_);
        } else {
            qunsetenv(name_);
        }
    }

private:
    const char* name_;
    bool had_;
    QByteArray old_;
};

// A `node` first on the PATH that notes each start (its arguments on one line) and then runs the
// real one: how many times Node.js started, and for what.
class CountedNode {
public:
    CountedNode() {
        write_file(bin_ / "node", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + host::to_utf8(log_) +
                                      "'\nexec '" + host::to_utf8(node_program()) + "' \"$@\"\n");
        fs::permissions(bin_ / "node", fs::perms(0755));
    }
    QByteArray path_variable() const {
        return QByteArray::fromStdString(host::to_utf8(bin_)) + ":" + qgetenv("PATH");
    }
    // How many starts ran `script`.
    int starts_of(const std::string& script) const {
        int count = 0;
        std::istringstream lines(fs::exists(log_) ? read_file(log_) : "");
        for (std::string line; std::getline(lines, line);) {
            count += line.find(script) != std::string::npos ? 1 : 0;
        }
        return count;
    }
    std::string log() const { return fs::exists(log_) ? read_file(log_) : ""; }

private:
    TempDir dir_;
    fs::path bin_ = dir_ / "bin";
    fs::path log_ = dir_ / "starts.log";
};

// What the compiler program did with one source.
struct Compiled {
    int exit_code = -1;
    std::string out;
    std::string err;
    std::optional<std::string> bytes;  // the compiled file beside the source, when one was written
    bool operator==(const Compiled&) const = default;
};
void PrintTo(const Compiled& compiled, std::ostream* out) {
    *out << "exit " << compiled.exit_code << ", out \"" << compiled.out << "\", err \""
         << compiled.err << "\", " << (compiled.bytes ? "compiled" : "nothing written");
}

fs::path compiled_path_of(const fs::path& source) {
    const std::string name = host::to_utf8(source.filename());
    return source.parent_path() / host::from_utf8(name.ends_with(".py")
                                                      ? name.substr(0, name.size() - 3) + ".mpy"
                                                      : name + ".mpy");
}

// The environment of a compiler program run by hand: no server.
QProcessEnvironment without_server() {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(socket_variable);
    environment.remove(key_variable);
    return environment;
}

// `environment` with a PATH that holds no Node.js: the program then compiles only through the
// server, and says that Node.js is missing when the server does not answer.
QProcessEnvironment without_node(QProcessEnvironment environment, const fs::path& empty_folder) {
    fs::create_directories(empty_folder);
    environment.insert("PATH", host::to_qstring(empty_folder));
    return environment;
}

// Compiles `source` saved as `name` in a fresh folder; the folder's path reads DIR in the texts.
Compiled compile_copy(const std::string& name, const std::optional<std::string>& source,
                      const QProcessEnvironment& environment,
                      const std::vector<std::string>& runner = {}) {
    TempDir dir;
    fs::permissions(dir.path(), fs::perms(0777));
    const fs::path path = dir / host::from_utf8(name);
    if (source) {
        write_file(path, *source);
    }
    QStringList arguments;
    for (std::size_t i = 1; i < runner.size(); ++i) {
        arguments << QString::fromStdString(runner[i]);
    }
    const fs::path program = runner.empty() ? mpy_cross_program() : host::from_utf8(runner[0]);
    if (!runner.empty()) {
        arguments << host::to_qstring(mpy_cross_program());
    }
    arguments << host::to_qstring(path);
    const ProcessResult result = run_process(program, arguments, {}, 120000, environment);
    const auto neutral = [&](std::string text) {
        const std::string folder = host::to_utf8(dir.path());
        for (std::size_t at; (at = text.find(folder)) != std::string::npos;) {
            text.replace(at, folder.size(), "DIR");
        }
        return text;
    };
    Compiled compiled{result.exit_code, neutral(result.out), neutral(result.err), std::nullopt};
    if (fs::exists(compiled_path_of(path))) {
        compiled.bytes = read_file(compiled_path_of(path));
    }
    return compiled;
}

bool is_compiled(const Compiled& compiled) {
    return compiled.exit_code == 0 && compiled.bytes && compiled.bytes->starts_with("M\x06");
}

struct Source {
    std::string name;
    std::optional<std::string> bytes;  // none: the file does not exist
    bool compiles;
};

const std::vector<Source> sources = {
    {"app.py", "import time\n\nclass Tick:\n    def next(self, n):\n        return n + 1\n", true},
    {"zeit é 'q\".py", "GREETING = 'grüß'\n", true},
    {"-my.pyfile.py", "# caf\xE9\nX = 1\n", true},
    {"empty.py", "", true},
    {"notes.txt", "N = 1\n", true},
    {"broken.py", "x = 1\ndef f(:\n    pass\n", false},
    {"outside.py", "return 1\n", false},
};

TEST(CompileServer, CompilerGivesTheSameThroughTheServerAsByItself) {
    CompileServer server(mpy_cross_program());
    const QProcessEnvironment served = server.environment();
    ASSERT_TRUE(served.contains(socket_variable));
    TempDir empty;
    for (const Source& source : sources) {
        SCOPED_TRACE(source.name);
        const Compiled alone = compile_copy(source.name, source.bytes, without_server());
        EXPECT_EQ(is_compiled(alone), source.compiles) << testing::PrintToString(alone);
        // Without Node.js on the PATH only the server can have compiled it.
        EXPECT_EQ(compile_copy(source.name, source.bytes, without_node(served, empty / "bin")),
                  alone);
    }
    // A source it cannot read is left to the launcher, which tells why in its own words.
    const Compiled missing = compile_copy("absent.py", std::nullopt, without_server());
    EXPECT_NE(missing.exit_code, 0);
    EXPECT_NE(missing.err.find("cannot read DIR/absent.py"), std::string::npos) << missing.err;
    EXPECT_EQ(compile_copy("absent.py", std::nullopt, served), missing);
}

// Its worker threads take tens of milliseconds to start, and until one is ready the server
// compiles on its own thread rather than keep the first requests waiting. Here none ever is.
TEST(CompileServer, CompilesOnItsOwnThreadWhileNoWorkerIsReady) {
    TempDir temp;
    const fs::path stall = temp / "stall_workers.cjs";
    write_file(stall,
               "if (!require('worker_threads').isMainThread) {\n"
               "    Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0);\n"
               "}\n");
    const ScopedVariable options(
        "NODE_OPTIONS", QByteArray::fromStdString("--require \"" + host::to_utf8(stall) + "\""));
    CompileServer server(mpy_cross_program(), 4);
    const QProcessEnvironment served = server.environment();
    ASSERT_TRUE(served.contains(socket_variable));
    for (const Source& source : sources) {
        SCOPED_TRACE(source.name);
        EXPECT_EQ(compile_copy(source.name, source.bytes, without_node(served, temp / "bin")),
                  compile_copy(source.name, source.bytes, without_server()));
    }
}

// A dialog shown while the server starts runs an event loop, which takes the server's "ready" line
// into the process's buffer before the run waits for it: the run must still find it there.
TEST(CompileServer, ReadyLineTakenInByAnEventLoopStillCounts) {
    int argc = 1;
    char name[] = "compile_server_test";
    char* argv[] = {name, nullptr};
    const QCoreApplication application(argc, argv);
    TempDir temp;
    const ScopedVariable tmpdir("TMPDIR", QByteArray::fromStdString(host::to_utf8(temp / "tmp")));
    fs::create_directories(temp / "tmp");
    CompileServer server(mpy_cross_program());
    server.launch();
    const auto listening = [&temp] {
        std::error_code ignored;
        for (const fs::directory_entry& entry :
             fs::recursive_directory_iterator(temp / "tmp", ignored)) {
            if (entry.is_socket(ignored)) {
                return true;
            }
        }
        return false;
    };
    const QDeadlineTimer deadline(20000);
    while (!listening() && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    ASSERT_TRUE(listening());
    // The line follows the listen at once; the loop goes on until it has surely been read.
    const QDeadlineTimer read_in(500);
    while (!read_in.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    EXPECT_TRUE(server.environment().contains(socket_variable));
}

// The output is made as a new file or not at all: a link swapped in where it goes, or a file
// already there, is left as it is, through the server as by the program itself.
TEST(CompileServer, OutputIsOnlyEverANewFile) {
    CompileServer server(mpy_cross_program());
    const QProcessEnvironment served = server.environment();
    ASSERT_TRUE(served.contains(socket_variable));
    for (const auto& [name, environment] :
         {std::pair{"by itself", without_server()}, std::pair{"through the server", served}}) {
        SCOPED_TRACE(name);
        TempDir dir;
        write_file(dir / "victim.txt", "someone else's");
        write_file(dir / "x.py", "X = 1\n");
        fs::create_symlink(dir / "victim.txt", dir / "x.mpy");
        write_file(dir / "y.py", "Y = 1\n");
        write_file(dir / "y.mpy", "already here");

        for (const char* source : {"x.py", "y.py"}) {
            const ProcessResult result = run_process(
                mpy_cross_program(), {host::to_qstring(dir / source)}, {}, 120000, environment);
            EXPECT_NE(result.exit_code, 0) << source;
            EXPECT_NE(result.err.find("cannot write"), std::string::npos) << result.err;
        }
        EXPECT_EQ(read_file(dir / "victim.txt"), "someone else's");
        EXPECT_TRUE(fs::is_symlink(dir / "x.mpy"));
        EXPECT_EQ(read_file(dir / "y.mpy"), "already here");
    }
}

TEST(CompileServer, RunsForOurCompilerOnlyInAPrivateFolderAndEndsWithTheObject) {
    TempDir temp;
    const ScopedVariable tmpdir("TMPDIR", QByteArray::fromStdString(host::to_utf8(temp / "tmp")));
    fs::create_directories(temp / "tmp");
    // Stale ones from the tool's own environment never reach a compiler.
    const ScopedVariable stale_socket("KPA_MPY_CROSS_SOCKET", "/nowhere/compiler.sock");
    const ScopedVariable stale_key("KPA_MPY_CROSS_KEY", "stale");

    qint64 pid = 0;
    fs::path folder;
    {
        CompileServer server(mpy_cross_program());
        const QProcessEnvironment environment = server.environment();
        pid = server_process();
        ASSERT_GT(pid, 0);
        const fs::path socket = host::to_path(environment.value(socket_variable));
        folder = socket.parent_path();
        EXPECT_EQ(folder.parent_path(), temp / "tmp");
        struct stat info {};
        ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        EXPECT_EQ(info.st_uid, ::geteuid());
        ASSERT_EQ(::lstat(socket.c_str(), &info), 0);
        EXPECT_TRUE(S_ISSOCK(info.st_mode));
        const std::string key = environment.value(key_variable).toStdString();
        EXPECT_EQ(key.size(), 64u);
        EXPECT_NE(key, "stale");
        // Every user of the machine can read a command line.
        EXPECT_EQ(read_proc("/proc/" + std::to_string(pid) + "/cmdline").find(key),
                  std::string::npos);
    }
    EXPECT_TRUE(has_ended(pid));
    EXPECT_FALSE(fs::exists(folder));

    // A foreign mpy-cross build, and servers that never become ready: the compilers run by
    // themselves, and nothing of the attempt is left.
    struct Case {
        const char* name;
        std::optional<std::string> server_script;
    };
    const std::string mark = "KPA_TEST_MARK=" + QUuid::createUuid().toString().toStdString();
    const ScopedVariable marker("KPA_TEST_MARK", QByteArray::fromStdString(mark.substr(14)));
    for (const Case& c :
         {Case{"foreign build", std::nullopt}, Case{"server that fails", "process.exit(3);\n"},
          Case{"server that says something else",
               "process.stdout.write('hello\\n'); setInterval(() => {}, 1000);\n"}}) {
        SCOPED_TRACE(c.name);
        const fs::path program = temp / c.name / "mpy-cross" / "mpy-cross-linux-x86_64";
        write_file(program, "#!/bin/sh\nexit 0\n");
        if (c.server_script) {
            write_file(program.parent_path() / "compile_server.cjs", *c.server_script);
        }
        {
            CompileServer server(program);
            const QProcessEnvironment environment = server.environment();
            EXPECT_FALSE(environment.contains(socket_variable));
            EXPECT_FALSE(environment.contains(key_variable));
            EXPECT_EQ(server_process(), 0);
        }
        EXPECT_TRUE(processes_with(mark).empty()) << describe(processes_with(mark));
        EXPECT_TRUE(fs::is_empty(temp / "tmp"));
    }
}

// After the run's last compile the server is told to end and not waited for; nothing brings it
// back, and a compile after that still gives the same bytes, by itself.
TEST(CompileServer, ReleasedItEndsUnwaitedAndALateCompileStillWorks) {
    TempDir temp;
    compiler::MpyCrossCompiler compiler(mpy_cross_program(), 1);
    compiler.tend();
    const qint64 pid = server_process();
    ASSERT_GT(pid, 0);
    const auto compile = [&](const std::string& folder) {
        const fs::path source = temp / folder / "app.py";
        write_file(source, *sources[0].bytes);
        const compiler::CompileStop stop{false};
        EXPECT_TRUE(compiler.compile(source, stop).succeeded);
        return read_file(compiled_path_of(source));
    };
    const std::string served = compile("served");
    compiler.release();
    EXPECT_TRUE(wait_until([&] { return has_ended(pid); })) << "its standard input ended";
    compiler.tend();
    const qint64 after = server_process();
    EXPECT_TRUE(after == 0 || (after == pid && has_ended(pid))) << "no server started again";
    EXPECT_EQ(compile("late"), served);
}

class ServerFault : public ::testing::Test {
protected:
    void SetUp() override {
        expected_ = compile_copy(sources[0].name, sources[0].bytes, without_server());
        ASSERT_TRUE(is_compiled(expected_));
    }

    // Starts the compiler program on the first source, with the server's environment.
    void start_client(QProcess& client, const QProcessEnvironment& environment) {
        fs::permissions(dir_.path(), fs::perms(0777));
        write_file(source_, *sources[0].bytes);
        client.setProcessEnvironment(environment);
        client.start(host::to_qstring(mpy_cross_program()), {host::to_qstring(source_)});
        ASSERT_TRUE(client.waitForStarted());
    }

    Compiled finish_client(QProcess& client) {
        EXPECT_TRUE(client.waitForFinished(60000));
        Compiled compiled{client.exitStatus() == QProcess::NormalExit ? client.exitCode() : -1,
                          client.readAllStandardOutput().toStdString(),
                          client.readAllStandardError().toStdString(), std::nullopt};
        if (fs::exists(compiled_path_of(source_))) {
            compiled.bytes = read_file(compiled_path_of(source_));
            fs::remove(compiled_path_of(source_));
        }
        return compiled;
    }

    Compiled compile(const QProcessEnvironment& environment) {
        QProcess client;
        start_client(client, environment);
        return finish_client(client);
    }

    TempDir dir_;
    const fs::path source_ = dir_ / host::from_utf8(sources[0].name);
    Compiled expected_;
};

TEST_F(ServerFault, KilledBetweenRequests) {
    CompileServer server(mpy_cross_program());
    const QProcessEnvironment environment = server.environment();
    ASSERT_EQ(compile(environment), expected_);
    const qint64 pid = server_process();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    ASSERT_TRUE(wait_until([&] { return has_ended(pid); }));
    EXPECT_EQ(compile(environment), expected_);
}

// The server stopped, the client waiting for its answer, then the server killed.
TEST_F(ServerFault, KilledWhileTheClientWaitsForItsAnswer) {
    CompileServer server(mpy_cross_program());
    const QProcessEnvironment environment = server.environment();
    const auto pid = static_cast<pid_t>(server_process());
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    QProcess client;
    start_client(client, environment);
    const std::string fds = "/proc/" + std::to_string(client.processId()) + "/fd";
    const auto waits_on_a_socket = [&] {
        std::error_code error;
        for (fs::directory_iterator it(fds, error), end; !error && it != end; it.increment(error)) {
            if (fs::read_symlink(it->path(), error).string().starts_with("socket:")) {
                return process_state(client.processId()) == 'S';
            }
        }
        return false;
    };
    EXPECT_TRUE(wait_until(waits_on_a_socket));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    EXPECT_EQ(finish_client(client), expected_);
}

// A server that stops answering costs the source that waited for it one wait (the tool's, as the
// program's environment carries it), after which it compiles by itself; the endpoint stays, for
// the run that owns it decides about its server.
TEST_F(ServerFault, StalledServerCostsOneWaitAndIsEndedWithTheObject) {
    ServerTimes times;
    times.queue = std::chrono::milliseconds(300);
    times.end = std::chrono::milliseconds(300);
    ASSERT_LT(times.queue, ServerTimes{}.queue);
    qint64 pid = 0;
    {
        CompileServer server(mpy_cross_program(), 1, times);
        const QProcessEnvironment environment = server.environment();
        EXPECT_EQ(environment.value(compile_server_times_variable).toStdString(),
                  client_times(times));
        pid = server_process();
        ASSERT_GT(pid, 0);
        ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGSTOP), 0);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(compile(environment), expected_);
        // Not the default wait: the program took the tool's.
        EXPECT_LT(std::chrono::steady_clock::now() - started, ServerTimes{}.queue);
        EXPECT_TRUE(fs::exists(host::to_path(environment.value(socket_variable))));
    }
    EXPECT_TRUE(has_ended(pid));
}

// Peers of another user: a client run as nobody, and a server of nobody's. Without Node.js on its
// PATH a client says so unless the server has answered it.
TEST(CompileServerPeers, AnotherUsersClientOrServerIsRefused) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a process as another user";
    }
    const std::string setpriv = QStandardPaths::findExecutable("setpriv").toStdString();
    if (setpriv.empty()) {
        GTEST_SKIP() << "no setpriv";
    }
    const std::vector<std::string> as_nobody = {setpriv,   "--reuid", "nobody",
                                                "--regid", "nogroup", "--clear-groups"};
    const ProcessResult probe = run_process(
        "setpriv", {"--reuid", "nobody", "--regid", "nogroup", "--clear-groups", "/bin/sh", "-c",
                    "test -x \"$1\" && test -r \"$2\"", "sh", host::to_qstring(mpy_cross_program()),
                    host::to_qstring(mpy_cross_program().parent_path() / "compile_server.cjs")});
    if (probe.exit_code != 0) {
        GTEST_SKIP() << "nobody cannot run the staged compiler: " << probe.err;
    }
    TempDir empty;
    const Source& source = sources[0];
    CompileServer server(mpy_cross_program());
    const QProcessEnvironment served = without_node(server.environment(), empty / "bin");
    QProcessEnvironment wrong_key = served;
    wrong_key.insert(key_variable, QString(64, '0'));

    const Compiled refused{2, "", node_missing_line, std::nullopt};
    EXPECT_TRUE(is_compiled(compile_copy(source.name, source.bytes, served)));
    EXPECT_EQ(compile_copy(source.name, source.bytes, wrong_key), refused);
    // The kernel refuses it: the server's folder admits its user only.
    EXPECT_EQ(compile_copy(source.name, source.bytes, served, as_nobody), refused);

    // A server of nobody's, in a folder of nobody's: the client's own peer check refuses it.
    TempDir folder_parent;
    const fs::path folder = folder_parent / "private";
    fs::create_directory(folder);
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    fs::permissions(folder, fs::perms(0700));
    const fs::path socket = folder / "compiler.sock";
    const QString key = QString(64, 'a');
    QProcess foreign;
    QProcessEnvironment foreign_environment = QProcessEnvironment::systemEnvironment();
    foreign_environment.insert(key_variable, key);
    foreign.setProcessEnvironment(foreign_environment);
    foreign.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QStringList arguments;
    for (std::size_t i = 1; i < as_nobody.size(); ++i) {
        arguments << QString::fromStdString(as_nobody[i]);
    }
    arguments << host::to_qstring(node_program())
              << host::to_qstring(mpy_cross_program().parent_path() / "compile_server.cjs")
              << host::to_qstring(socket);
    foreign.start(QString::fromStdString(setpriv), arguments);
    ASSERT_TRUE(foreign.waitForReadyRead(20000));
    ASSERT_EQ(foreign.readAllStandardOutput(), "ready\n");
    QProcessEnvironment to_foreign = served;
    to_foreign.insert(socket_variable, host::to_qstring(socket));
    to_foreign.insert(key_variable, key);
    EXPECT_EQ(compile_copy(source.name, source.bytes, to_foreign), refused);
    foreign.closeWriteChannel();
    EXPECT_TRUE(foreign.waitForFinished(20000));
}

// Whole runs through the scripted driver.
class CompileServerRun : public ::testing::Test {
protected:
    void SetUp() override {
        write_file(package_ / "__init__.py", "from . import app\n");
        write_file(package_ / "manifest.yml", clock_manifest);
        write_file(package_ / "app.py", "def now():\n    return 42\n");
        write_file(package_ / host::from_utf8("lib/zeit é.py"), "GREETING = 'grüß'\n");
        write_file(package_ / "lib/-odd.pyfile.py", "X = 1\n");
        write_file(package_ / "icon.png", "\x89PNG");
        fs::create_directories(tmp_);
    }

    // The driver's environment: marked, so that its processes can be found, with a temporary
    // folder of the test's own and `path` for PATH when given.
    QProcessEnvironment environment(const std::optional<QByteArray>& path = std::nullopt) const {
        QProcessEnvironment result = without_server();
        result.insert("KPA_TEST_MARK", QString::fromStdString(mark_.substr(14)));
        result.insert("TMPDIR", host::to_qstring(tmp_));
        // These runs are about the compiler: each must compile, none answers from the cache.
        result.insert("KPA_BUNDLER_CACHE_MIB", "0");
        if (path) {
            result.insert("PATH", QString::fromUtf8(*path));
        }
        return result;
    }

    // Nothing of a run: no process, no server folder, and (but after SIGKILL) no work folder.
    void expect_nothing_left(bool killed = false) const {
        EXPECT_TRUE(wait_until([&] { return processes_with(mark_).empty(); }))
            << describe(processes_with(mark_));
        for (const fs::directory_entry& entry : fs::directory_iterator(tmp_)) {
            const fs::path name = entry.path().filename();
            EXPECT_TRUE(killed && host::to_utf8(name).starts_with("kpa-bundler-work-")) << name;
            fs::remove_all(entry.path());
        }
    }

    // The folder `relative` of the archive's files in the run's work folder; empty before the
    // run has one.
    fs::path in_work_folder(const fs::path& relative) const {
        std::error_code error;
        for (fs::directory_iterator it(tmp_, error), end; !error && it != end;
             it.increment(error)) {
            if (host::to_utf8(it->path().filename()).starts_with("kpa-bundler-work-")) {
                return it->path() / "archive" / relative;
            }
        }
        return {};
    }

    TempDir temp_;
    const fs::path package_ = temp_ / "clock";
    const fs::path tmp_ = temp_ / "tmp";
    const std::string mark_ = "KPA_TEST_MARK=" + QUuid::createUuid().toString().toStdString();
};

TEST_F(CompileServerRun, NodeStartsOnceAndTheArchiveHoldsWhatTheCompilerGivesByHand) {
    const CountedNode node;
    const DriverRun run = run_driver(temp_ / "events.jsonl", package_, temp_ / "clock.kpa",
                                     compiler_base(), environment(node.path_variable()));
    ASSERT_EQ(run.events.size(), 3u) << run.process.err;
    EXPECT_EQ(run.events.back()["title"].toString(), "Success");
    EXPECT_EQ(node.starts_of("compile_server.cjs"), 1) << node.log();
    EXPECT_EQ(node.starts_of("launcher.cjs"), 0) << node.log();

    // The sources as the run amends them: its manifest module, the import line in __init__.py.
    const fs::path amended = temp_ / "amended" / "clock";
    fs::create_directories(amended.parent_path());
    fs::copy(package_, amended, fs::copy_options::recursive);
    manifest::convert_yml_to_py(amended / "manifest.py",
                                manifest::load_manifest(amended / "manifest.yml"));
    manifest::manifest_import_init(amended);

    int compiled = 0;
    for (const auto& [name, bytes] : archive_files(temp_ / "clock.kpa")) {
        if (!name.ends_with(".mpy")) {
            continue;
        }
        SCOPED_TRACE(name);
        ++compiled;
        const fs::path source =
            amended / host::from_utf8(name.substr(6, name.size() - 6 - 4) + ".py");
        const std::string by_hand =
            compile_copy(host::to_utf8(source.filename()), read_file(source), without_server())
                .bytes.value_or("");
        EXPECT_TRUE(by_hand.starts_with("M\x06"));
        EXPECT_EQ(bytes, by_hand);
    }
    EXPECT_EQ(compiled, 5);
    expect_nothing_left();
}

// What a user sets for their own Node.js scripts never reaches the compiler: no code of theirs
// runs first, no certificates are read, Node.js prints nothing of its own among the run's
// messages and writes no coverage.
TEST_F(CompileServerRun, TheUsersSettingsForNodeNeverReachTheCompiler) {
    const fs::path ran = temp_ / "ran";
    const fs::path first = temp_ / "first.js";
    write_file(first, "require('fs').appendFileSync(" +
                          QJsonDocument(QJsonArray{host::to_qstring(ran)})
                              .toJson(QJsonDocument::Compact)
                              .mid(1)
                              .chopped(1)
                              .toStdString() +
                          ", 'ran');\n");
    const fs::path coverage = temp_ / "coverage";
    QProcessEnvironment settings = environment();
    settings.insert("NODE_OPTIONS", "--require \"" + host::to_qstring(first) + "\"");
    settings.insert("NODE_EXTRA_CA_CERTS", host::to_qstring(temp_ / "absent.pem"));
    settings.insert("NODE_DEBUG", "module");
    settings.insert("NODE_V8_COVERAGE", host::to_qstring(coverage));

    // They do reach a Node.js started by hand.
    const ProcessResult by_hand = run_process(node_program(), {"-e", "0"}, {}, 20000, settings);
    ASSERT_TRUE(fs::exists(ran)) << by_hand.err;
    ASSERT_TRUE(fs::exists(coverage));
    ASSERT_NE(by_hand.err.find("absent.pem"), std::string::npos) << by_hand.err;
    fs::remove(ran);
    fs::remove_all(coverage);

    const DriverRun run = run_driver(temp_ / "events.jsonl", package_, temp_ / "clock.kpa",
                                     compiler_base(), settings);
    ASSERT_EQ(run.events.size(), 3u) << run.process.err;
    EXPECT_EQ(run.events.back()["title"].toString(), "Success");
    EXPECT_FALSE(fs::exists(ran));
    EXPECT_FALSE(fs::exists(coverage));
    EXPECT_EQ(run.process.err.find("absent.pem"), std::string::npos) << run.process.err;
    EXPECT_EQ(run.process.err.find("MODULE"), std::string::npos) << run.process.err;
    expect_nothing_left();
}

TEST_F(CompileServerRun, NodeMissingIsToldBeforeTheFolderChanges) {
    TempDir empty;
    const Snapshot before = snapshot(package_);
    const auto folder_time = fs::last_write_time(package_);
    const auto initialiser_time = fs::last_write_time(package_ / "__init__.py");

    const DriverRun run =
        run_driver(temp_ / "events.jsonl", package_, temp_ / "clock.kpa", compiler_base(),
                   environment(QByteArray::fromStdString(host::to_utf8(empty.path()))));

    ASSERT_EQ(run.events.size(), 2u) << run.process.err;
    EXPECT_EQ(
        run.events[1],
        QJsonObject({{"op", "show_error"},
                     {"title", "Error"},
                     {"text", QString::fromStdString("Node.js (`node`) is needed to run the "
                                                     "compiler in " +
                                                     host::to_utf8(compiler_base() / "mpy-cross") +
                                                     "; install it")}}));
    EXPECT_EQ(snapshot(package_), before);
    // Neither written and put back: never touched.
    EXPECT_EQ(fs::last_write_time(package_), folder_time);
    EXPECT_EQ(fs::last_write_time(package_ / "__init__.py"), initialiser_time);
    EXPECT_FALSE(fs::exists(temp_ / "clock.kpa"));
    expect_nothing_left();
}

// Every end of a run, the tool's death by a signal included, leaves no process of the run and no
// server folder behind.
TEST_F(CompileServerRun, NoProcessOfTheRunOutlivesIt) {
    struct Case {
        const char* name;
        std::optional<std::string> broken;  // a source that does not compile
        bool save;
        int signal;  // sent to the tool while it compiles; 0 for none
    };
    for (int i = 0; i < 150; ++i) {
        write_file(package_ / "many" / ("m" + std::to_string(i) + ".py"),
                   "def f(n):\n    return n * " + std::to_string(i) + "\n");
    }
    for (const Case& c :
         {Case{"success", std::nullopt, true, 0}, Case{"compile failure", "def f(:\n", true, 0},
          Case{"save cancelled", std::nullopt, false, 0},
          Case{"SIGTERM", std::nullopt, true, SIGTERM},
          Case{"SIGKILL", std::nullopt, true, SIGKILL}}) {
        SCOPED_TRACE(c.name);
        fs::remove(package_ / "manifest.py");
        if (c.broken) {
            write_file(package_ / "zz_broken.py", *c.broken);
        } else {
            fs::remove(package_ / "zz_broken.py");
        }
        const std::optional<fs::path> save =
            c.save ? std::optional(temp_ / "clock.kpa") : std::nullopt;
        if (c.signal == 0) {
            const DriverRun run =
                run_driver(temp_ / "events.jsonl", package_, save, compiler_base(), environment());
            EXPECT_EQ(run.process.exit_code, 0) << run.process.err;
            ASSERT_FALSE(run.events.empty());
            EXPECT_EQ(run.events.back()["title"].toString(),
                      c.broken ? "Error" : (c.save ? "Success" : "Warning"));
        } else {
            fs::remove(temp_ / "events.jsonl");
            QProcess tool;
            tool.setProcessEnvironment(environment());
            tool.setWorkingDirectory(host::to_qstring(compiler_base()));
            tool.start(host::to_qstring(driver_program()),
                       driver_arguments(temp_ / "events.jsonl", package_, save));
            ASSERT_TRUE(tool.waitForStarted());
            // In the middle of the compile: the server runs and some sources have landed.
            const auto compiling = [&] {
                bool serving = false;
                for (const Marked& process : processes_with(mark_)) {
                    serving =
                        serving || process.command.find("compile_server.cjs") != std::string::npos;
                }
                std::error_code ignored;
                return serving && fs::exists(in_work_folder("many"), ignored);
            };
            EXPECT_TRUE(wait_until(compiling)) << describe(processes_with(mark_));
            ASSERT_EQ(::kill(static_cast<pid_t>(tool.processId()), c.signal), 0);
            EXPECT_TRUE(tool.waitForFinished(20000));
            // A stop signal is answered; SIGKILL cannot be.
            if (c.signal == SIGKILL) {
                EXPECT_EQ(tool.exitStatus(), QProcess::CrashExit);
            } else {
                EXPECT_EQ(tool.exitStatus(), QProcess::NormalExit);
                EXPECT_EQ(tool.exitCode(), 128 + c.signal);
            }
        }
        expect_nothing_left(c.signal == SIGKILL);
    }
}

// The server killed near the end of a whole run's compile: the run succeeds, a second server
// compiles its last sources (those in flight at the kill compile by themselves), and its archive
// is the one of a run left alone.
TEST_F(CompileServerRun, ServerKilledInTheMiddleOfARun) {
    // Most of the sources are left at the kill, so that a fast warm server cannot have compiled
    // them all before the test sees the first ones land; only those in flight fall back, each
    // starting Node.js.
    constexpr int count = 400;
    constexpr int kill_after = 40;
    for (int i = 0; i < count; ++i) {
        write_file(package_ / "many" / ("m" + std::to_string(i) + ".py"),
                   "def f(n):\n    return n * " + std::to_string(i) + "\n");
    }
    const DriverRun alone = run_driver(temp_ / "alone.jsonl", package_, temp_ / "alone.kpa",
                                       compiler_base(), environment());
    ASSERT_EQ(alone.events.size(), 3u) << alone.process.err;
    const auto expected = archive_files(temp_ / "alone.kpa");

    const CountedNode node;
    QProcess tool;
    tool.setProcessEnvironment(environment(node.path_variable()));
    tool.setWorkingDirectory(host::to_qstring(compiler_base()));
    tool.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    tool.start(host::to_qstring(driver_program()),
               driver_arguments(temp_ / "events.jsonl", package_, temp_ / "clock.kpa"));
    ASSERT_TRUE(tool.waitForStarted());
    std::optional<qint64> server;
    ASSERT_TRUE(wait_until([&] {
        for (const Marked& process : processes_with(mark_)) {
            if (process.command.find("compile_server.cjs") != std::string::npos) {
                server = process.pid;
            }
        }
        return server.has_value();
    }));
    const auto landed = [&] {
        std::error_code error;
        int files = 0;
        for (fs::directory_iterator it(in_work_folder("many"), error), end; !error && it != end;
             it.increment(error)) {
            ++files;
        }
        return files;
    };
    ASSERT_TRUE(wait_until([&] { return landed() >= kill_after; }, 60000));
    ASSERT_EQ(::kill(static_cast<pid_t>(*server), SIGKILL), 0);
    ASSERT_TRUE(tool.waitForFinished(120000));

    EXPECT_EQ(tool.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(tool.exitCode(), 0);
    EXPECT_EQ(archive_files(temp_ / "clock.kpa"), expected);
    EXPECT_EQ(node.starts_of("compile_server.cjs"), 2)
        << "the run ended before the server was killed\n"
        << node.log();
    EXPECT_LE(node.starts_of("launcher.cjs"), static_cast<int>(compiler::compile_jobs(0)))
        << node.log();
    expect_nothing_left();
}

// The server killed halfway through the stage is started again once: the source in flight at the
// kill compiles by itself, the rest through the second server, and the work folder holds what the
// compiler gives by hand.
TEST_F(CompileServerRun, ServerKilledHalfwayThroughTheStage) {
    const CountedNode node;
    const ScopedVariable path("PATH", node.path_variable());
    const ScopedVariable marker("KPA_TEST_MARK", QByteArray::fromStdString(mark_.substr(14)));
    fs::remove(package_ / "icon.png");
    fs::remove(package_ / "manifest.yml");
    for (int i = 0; i < 6; ++i) {
        write_file(package_ / ("m" + std::to_string(i) + ".py"), "X = " + std::to_string(i) + "\n");
    }
    const fs::path work = package_ / "temp_mpy";
    std::size_t sources = 0;
    const std::size_t kill_before = 4;
    const auto kill_server = [&](const fs::path&, std::size_t done, std::size_t total) {
        sources = total;
        if (done != kill_before) {
            return;
        }
        for (const Marked& process : processes_with(mark_)) {
            if (process.command.find("compile_server.cjs") != std::string::npos) {
                ASSERT_EQ(::kill(static_cast<pid_t>(process.pid), SIGKILL), 0);
                ASSERT_TRUE(wait_until([&] { return has_ended(process.pid); }));
            }
        }
    };

    EXPECT_NO_THROW(
        bundle::convert_py_to_mpy(bundle::plan_bundle(package_, {}, bundle::ManifestModule::none),
                                  host::current_host(), compiler_base(), kill_server));

    EXPECT_EQ(node.starts_of("compile_server.cjs"), 2) << node.log();
    EXPECT_LE(node.starts_of("launcher.cjs"), 1) << node.log();
    for (const auto& [relative, entry] : snapshot(work)) {
        if (entry.is_directory) {
            continue;
        }
        SCOPED_TRACE(relative);
        const fs::path source =
            package_ / host::from_utf8(relative.substr(0, relative.size() - 4) + ".py");
        EXPECT_EQ(entry.bytes, compile_copy(host::to_utf8(source.filename()), read_file(source),
                                            without_server())
                                   .bytes.value_or(""));
    }
    EXPECT_EQ(snapshot(work).size(), sources + 1);  // and the folder lib
}

}  // namespace
}  // namespace kpa::test
