// Root bundles a package that another user owns (nobody) and changes while the run lasts: a
// cloned repository in a shared folder, an unpacked download. The owner's moves are made as
// nobody, at an exact point of the run: the stand-in compiler (tests/support/slow_compiler.cpp)
// waits at a given compile until the move is made, with one compile at a time. Whatever the
// owner does, nothing outside the package changes, nothing outside it is read into the archive,
// no entry carries a special bit, and nothing the run makes is within the owner's reach.

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QJsonObject>
#include <QProcessEnvironment>
#include <QThread>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "host/paths.h"
#include "support/event_log.h"
#include "support/test_support.h"

namespace kpa::bundle {
namespace {

namespace fs = std::filesystem;

using test::wait_ms;
constexpr uid_t nobody = 65534;
constexpr gid_t nogroup = 65534;

// What stands at each path below a root, as lstat gives it, with a file's bytes and a link's
// target: bytes, mode, owner and time, so that no change can pass unseen.
struct Facts {
    mode_t mode = 0;
    uid_t owner = 0;
    gid_t group = 0;
    std::int64_t modified_ns = 0;
    std::string content;
    bool operator==(const Facts&) const = default;
};
using Listing = std::map<std::string, Facts>;

Listing listing(const fs::path& root) {
    Listing result;
    std::vector<fs::path> paths{root};
    std::error_code error;
    for (fs::recursive_directory_iterator it(root, error), end; !error && it != end;
         it.increment(error)) {
        paths.push_back(it->path());
    }
    for (const fs::path& path : paths) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) {
            continue;
        }
        Facts facts{
            info.st_mode,
            info.st_uid,
            info.st_gid,
            static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec,
            {}};
        if (S_ISREG(info.st_mode)) {
            facts.content = test::read_file(path);
        } else if (S_ISLNK(info.st_mode)) {
            facts.content = host::to_utf8(fs::read_symlink(path));
        }
        result[host::to_utf8(path.lexically_relative(root))] = facts;
    }
    return result;
}

void give_to_nobody(const fs::path& root) {
    ASSERT_EQ(::lchown(root.c_str(), nobody, nogroup), 0);
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
        ASSERT_EQ(::lchown(entry.path().c_str(), nobody, nogroup), 0);
    }
}

// A shell command run as nobody, as the package's owner would.
void as_nobody(const std::string& command) {
    const test::ProcessResult result =
        test::run_process("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "sh",
                                      "-c", QString::fromStdString(command)});
    ASSERT_EQ(result.exit_code, 0) << command << "\n" << result.err;
}

std::string quoted(const fs::path& path) { return "'" + host::to_utf8(path) + "'"; }

// The places of one hostile run: the package (nobody's), the folder it lies in (nobody's too, so
// that the owner can replace the package folder itself), a victim folder only root may enter,
// the place archives go, and a tool layout whose compiler is the stand-in.
struct Scene {
    TempDir temp;
    fs::path shared = temp / "shared";
    fs::path package = shared / "clock";
    fs::path victim = temp / "victim";
    fs::path out = temp / "out";
    fs::path save = out / "clock.kpa";
    fs::path tool = temp / "tool";
    fs::path temp_dir = temp / "tmp";
    fs::path pause = temp / "pause";
    fs::path events = temp / "events.jsonl";

    explicit Scene(const std::map<std::string, std::string>& files) {
        fs::permissions(temp.path(), fs::perms(0755));
        for (const auto& [name, bytes] : files) {
            test::write_file(package / host::from_utf8(name), bytes);
        }
        test::write_file(victim / "passwd", "root:x:0:0::/root:/bin/sh\n");
        test::write_file(victim / "data.txt", "root's secret");
        test::write_file(victim / "b.mpy", "root's own build");
        fs::permissions(victim / "data.txt", fs::perms(0600));
        fs::permissions(victim, fs::perms(0700));
        give_to_nobody(shared);
        const fs::path compiler = tool / "mpy-cross" / test::mpy_cross_program().filename();
        fs::create_directories(compiler.parent_path());
        fs::copy_file(host::from_utf8(KPA_SLOW_COMPILER), compiler);
        test::write_file(compiler.parent_path() / "delay_ms", "0");
        fs::create_directories(out);
        fs::create_directories(temp_dir);
        fs::create_directories(pause);
    }

    // The run, started; it waits at compile `pause_at` until go().
    void start(QProcess& run, int pause_at) const {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("TMPDIR", host::to_qstring(temp_dir));
        environment.insert("KPA_FAKE_COMPILER_FOLDER", host::to_qstring(pause));
        environment.insert("KPA_FAKE_COMPILER_PAUSE_AT", QString::number(pause_at));
        run.setProcessEnvironment(environment);
        run.setWorkingDirectory(host::to_qstring(tool));
        run.start(QString::fromUtf8(KPA_DRIVER),
                  {"--events", host::to_qstring(events), "--folder", host::to_qstring(package),
                   "--save", host::to_qstring(save), "--jobs", "1"});
        ASSERT_TRUE(run.waitForStarted(wait_ms));
    }

    bool wait_for_the_compiler(const QProcess& run) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
        while (!fs::exists(pause / "waiting")) {
            if (run.state() == QProcess::NotRunning ||
                std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            QThread::msleep(1);
        }
        return true;
    }
    void go() const { test::write_file(pause / "go", ""); }

    // The last notice of the run: what it ended with.
    QJsonObject outcome() const {
        const std::vector<QJsonObject> all = test::read_event_log(events);
        return all.empty() ? QJsonObject{} : all.back();
    }
};

bool running_as_root() { return ::geteuid() == 0; }

#define SKIP_UNLESS_ROOT()                                                         \
    if (!running_as_root()) {                                                      \
        GTEST_SKIP() << "the other user's moves need root to make them as nobody"; \
    }

// A package file with the setuid bit: no entry carries it, and the run makes no copy of it, let
// alone one that its owner could run.
TEST(HostilePackage, ASetuidResourceShipsWithPermissionBitsAlone) {
    SKIP_UNLESS_ROOT();
    Scene scene({{"__init__.py", "X = 1\n"},
                 {"app.py", "Y = 2\n"},
                 {"manifest.yml", test::clock_manifest},
                 {"tools/run", "#!/bin/sh\nid -u\n"}});
    ASSERT_EQ(::chmod((scene.package / "tools" / "run").c_str(), 04755), 0);
    ASSERT_EQ(::chmod((scene.package / "tools").c_str(), 02755), 0);
    const Listing package_before = listing(scene.package);

    QProcess run;
    scene.start(run, 2);
    ASSERT_TRUE(scene.wait_for_the_compiler(run));
    // While it compiles: a work folder only root may enter, and nothing in it of the resource.
    for (const auto& [name, facts] : listing(scene.temp_dir)) {
        EXPECT_EQ(facts.owner, 0U) << name;
        EXPECT_EQ(facts.mode & 07000, 0U) << name;
        EXPECT_NE(fs::path(name).filename(), "run") << name;
        if (S_ISDIR(facts.mode) && name.find('/') == std::string::npos && name != ".") {
            EXPECT_EQ(facts.mode & 0777, 0700U) << name;
        }
    }
    scene.go();
    ASSERT_TRUE(run.waitForFinished(wait_ms));

    EXPECT_EQ(run.exitCode(), 0) << run.readAllStandardError().toStdString();
    EXPECT_EQ(scene.outcome()["title"], "Success") << test::describe({scene.outcome()});
    const test::ProcessResult modes = test::run_process(
        test::python_program(), {"-c",
                                 "import sys, zipfile\n"
                                 "for i in zipfile.ZipFile(sys.argv[1]).infolist():\n"
                                 "    print(i.filename, oct(i.external_attr >> 16))\n",
                                 host::to_qstring(scene.save)});
    EXPECT_NE(modes.out.find("clock/tools/run 0o100755\n"), std::string::npos) << modes.out;
    EXPECT_EQ(modes.out.find("0o104"), std::string::npos) << modes.out;
    EXPECT_EQ(listing(scene.package), package_before);
    EXPECT_TRUE(fs::is_empty(scene.temp_dir));
}

// The owner's move at the second compile, and how the run must end.
struct Move {
    const char* name;
    std::string command;  // the shell command, {package} and {victim} filled in
    bool later_compile_fails;
    bool succeeds;      // the run reads on through its handle of the folder it was given
    std::string named;  // what the failure names
};
void PrintTo(const Move& move, std::ostream* out) { *out << move.name; }

class OwnersMove : public ::testing::TestWithParam<Move> {};

TEST_P(OwnersMove, ChangesNothingOutsideAndReadsNothingFromThere) {
    SKIP_UNLESS_ROOT();
    const Move& move = GetParam();
    std::map<std::string, std::string> files{{"__init__.py", "from . import app\n"},
                                             {"app.py", "X = 1\n"},
                                             {"lib/b.py", "B = 2\n"},
                                             {"lib/data.txt", "the package's data"},
                                             {"manifest.yml", test::clock_manifest}};
    if (move.later_compile_fails) {
        files["lib/c.py"] = "FAIL_HERE\n";
    }
    Scene scene(files);
    const Listing victim_before = listing(scene.victim);
    const Listing out_before = listing(scene.out);

    QProcess run;
    scene.start(run, 2);
    ASSERT_TRUE(scene.wait_for_the_compiler(run));
    std::string command = move.command;
    for (const auto& [name, path] :
         {std::pair{"{package}", scene.package}, std::pair{"{victim}", scene.victim}}) {
        for (std::size_t at = command.find(name); at != std::string::npos;
             at = command.find(name)) {
            command.replace(at, std::string(name).size(), quoted(path));
        }
    }
    as_nobody(command);
    const Listing package_moved = listing(scene.shared);
    scene.go();
    ASSERT_TRUE(run.waitForFinished(wait_ms));

    const QJsonObject outcome = scene.outcome();
    EXPECT_EQ(run.exitCode(), 0) << run.readAllStandardError().toStdString();
    EXPECT_EQ(listing(scene.victim), victim_before);
    EXPECT_EQ(listing(scene.shared), package_moved) << "the run wrote into the package";
    EXPECT_TRUE(fs::is_empty(scene.temp_dir));
    if (move.succeeds) {
        EXPECT_EQ(outcome["title"], "Success") << test::describe({outcome});
        const std::map<std::string, std::string> shipped = test::archive_files(scene.save);
        EXPECT_EQ(shipped.at("clock/lib/data.txt"), "the package's data");
        for (const auto& [name, bytes] : shipped) {
            EXPECT_EQ(bytes.find("root"), std::string::npos) << name;
        }
    } else {
        EXPECT_EQ(outcome["title"], "Error") << test::describe({outcome});
        EXPECT_NE(outcome["text"].toString().toStdString().find(move.named), std::string::npos)
            << test::describe({outcome});
        EXPECT_EQ(listing(scene.out), out_before);
    }
}

INSTANTIATE_TEST_SUITE_P(
    , OwnersMove,
    ::testing::Values(
        Move{"SubfolderSwappedForALink",
             "mv {package}/lib {package}/lib.old && ln -s {victim} "
             "{package}/lib",
             false, false, "clock/lib is a link"},
        // The compile of lib/c.py fails after the swap: what the run removes then is its own.
        Move{"SubfolderSwappedForALinkBeforeALaterCompileFails",
             "mv {package}/lib {package}/lib.old && ln -s {victim} {package}/lib", true, false,
             "Error converting lib/c.py"},
        Move{"ResourceSwappedForALink",
             "rm {package}/lib/data.txt && ln -s {victim}/data.txt {package}/lib/data.txt", false,
             false, "clock/lib/data.txt is a link"},
        Move{"ResourceSwappedForAPipe",
             "rm {package}/lib/data.txt && mkfifo {package}/lib/data.txt", false, false,
             "clock/lib/data.txt: not a regular file"},
        // The run holds the folder it was given, and reads on from there.
        Move{"PackageFolderReplacedByALink",
             "mv {package} {package}.old && ln -s {victim} {package}", false, true, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A container run with --user 1001: no password-database entry, a home of its own. The run keeps
// nothing there, so it bundles.
TEST(OtherUser, WithoutAnAccountBundles) {
    SKIP_UNLESS_ROOT();
    constexpr uid_t stranger = 54321;
    ASSERT_EQ(::getpwuid(stranger), nullptr) << "uid 54321 has an account here";
    Scene scene({{"__init__.py", "X = 1\n"}, {"manifest.yml", test::clock_manifest}});
    const fs::path home = scene.temp / "home";
    fs::create_directories(home);
    for (const fs::path& path : {home, scene.out, scene.temp_dir}) {
        ASSERT_EQ(::chown(path.c_str(), stranger, stranger), 0);
    }
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("HOME", host::to_qstring(home));
    environment.insert("TMPDIR", host::to_qstring(scene.temp_dir));
    for (const char* name : {"XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
        environment.remove(name);
    }
    const Listing package_before = listing(scene.package);

    const test::ProcessResult run = test::run_process(
        "setpriv",
        {"--reuid=54321", "--regid=54321", "--clear-groups", QString::fromUtf8(KPA_BUNDLER),
         "bundle", host::to_qstring(scene.package), "-o", host::to_qstring(scene.save)},
        {}, wait_ms, environment);

    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(fs::is_regular_file(scene.save));
    EXPECT_EQ(listing(scene.package), package_before);
    EXPECT_TRUE(fs::is_empty(scene.temp_dir));
}

}  // namespace
}  // namespace kpa::bundle
