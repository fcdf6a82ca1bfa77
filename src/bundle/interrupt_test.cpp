// Whole runs stopped from outside: by SIGINT, SIGTERM and SIGHUP at points spread over the run,
// which the run must answer by exiting 128 + n, and by SIGKILL, which it cannot answer. Either
// way the package folder is as it was (the run only reads it), nothing is left beside the save
// path, and the next run goes on. The compiler is a stand-in that copies, or waits at a given
// compile for the test (tests/support/slow_compiler.cpp): the real one is too quick to be caught
// halfway. Every point is a state the test waits for, never a time: the compiler waiting at its
// compile, the save chooser open, the run held at the archive's first file with its unnamed
// archive file open, or that file grown past the first mebibyte of a large resource. So the stops
// fall where they are meant to however busy the machine is.

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "host/paths.h"
#include "support/event_log.h"
#include "support/test_support.h"
#include "texts/texts.h"

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kpa::bundle {
namespace {

namespace fs = std::filesystem;
using test::describe;

using test::wait_ms;

enum class Kind { plain, own_manifest_module, own_compiled_file };

// When the stop comes: while a compile waits (the Stop's at_compile), while the save chooser is
// open, once the run is held at the archive's first file with the archive's own file open beside
// the save path, or once that file has grown past the first mebibyte of a large resource.
enum class During { compiling, held, save_chooser, archive_begun, archive_half_written };

constexpr std::uintmax_t half_written_bytes = 1 << 20;

// Random bytes, which Deflate cannot shrink: writing them into the archive takes a while.
std::string large_resource() {
    std::mt19937 generator(7);
    std::string bytes(16 << 20, '\0');
    for (char& byte : bytes) {
        byte = static_cast<char>(generator());
    }
    return bytes;
}

std::map<std::string, std::string> package_files(Kind kind, During during) {
    std::map<std::string, std::string> files{
        {"__init__.py", "from . import app\n"},
        {"app.py", "def now():\n    return 42\n"},
        {"lib/util.py", "X = 1\n"},
        {"lib/data/notes.txt", "notes"},
        {"icon.png", std::string("\x89PNG\r\n\x1a\n\0\xff", 10)},
        {"manifest.yml", test::clock_manifest}};
    if (kind == Kind::own_manifest_module) {
        files["manifest.py"] = "OWN = 'mine'\n";
    }
    if (kind == Kind::own_compiled_file) {
        files["lib/util.mpy"] = "M\x06 the package's own build";
    }
    if (during == During::archive_half_written) {
        files["sounds/chime.raw"] = large_resource();
    }
    return files;
}

// Every entry gets its own time in the past, to the nanosecond, so a time the restore fails to
// put back cannot pass for the old one.
void age(const fs::path& root) {
    std::vector<fs::path> entries;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
        entries.push_back(entry.path());
    }
    // Deepest first, the package folder last: setting a time changes no other.
    std::sort(entries.begin(), entries.end(), std::greater<>());
    entries.push_back(root);
    auto time = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
    for (const fs::path& path : entries) {
        time += std::chrono::seconds(7) + std::chrono::nanoseconds(123457);
        fs::last_write_time(path, time);
    }
}

// A package, a place for archives holding earlier ones, and a tool layout whose compiler is the
// slow stand-in.
struct Scene {
    TempDir temp;
    fs::path package = temp / "packages" / "clock";
    fs::path out = temp / "out";
    fs::path save = out / "clock.kpa";
    fs::path tool = temp / "tool";
    fs::path events = temp / "events.jsonl";
    // The runs' temporary folder, where their work folders go.
    fs::path temp_dir = temp / "tmp";
    // Where the stand-in compiler counts its calls and waits when told to.
    fs::path pause = temp / "pause";

    explicit Scene(Kind kind, int compile_ms, During during = During::compiling) {
        for (const auto& [name, bytes] : package_files(kind, during)) {
            test::write_file(package / host::from_utf8(name), bytes);
        }
        age(package);
        test::write_file(save, "an earlier archive");
        test::write_file(out / "other.kpa", "another archive");
        const fs::path compiler = tool / "mpy-cross" / test::mpy_cross_program().filename();
        fs::create_directories(compiler.parent_path());
        fs::copy_file(host::from_utf8(KPA_SLOW_COMPILER), compiler);
        test::write_file(compiler.parent_path() / "delay_ms", std::to_string(compile_ms));
        fs::create_directories(temp_dir);
        fs::create_directories(pause);
    }

    // The environment of a run; with `pause_at`, the stand-in waits at that compile until go().
    QProcessEnvironment environment(int pause_at = 0) const {
        QProcessEnvironment result = QProcessEnvironment::systemEnvironment();
        result.insert("TMPDIR", host::to_qstring(temp_dir));
        if (pause_at > 0) {
            result.insert("KPA_FAKE_COMPILER_FOLDER", host::to_qstring(pause));
            result.insert("KPA_FAKE_COMPILER_PAUSE_AT", QString::number(pause_at));
        }
        return result;
    }
    bool compiler_waits() const { return fs::exists(pause / "waiting"); }
    // Made by the run when it is held at a file of progress.
    fs::path held() const { return temp / "held"; }
    void go() const { test::write_file(pause / "go", ""); }

    // The work folders runs left in the temporary folder.
    std::size_t work_folders() const {
        std::size_t count = 0;
        for (const fs::directory_entry& entry : fs::directory_iterator(temp_dir)) {
            count +=
                host::to_utf8(entry.path().filename()).starts_with("kpa-bundler-work-") ? 1 : 0;
        }
        return count;
    }
};

// One source at a time unless `jobs` says otherwise, so that "the nth compile" is exact.
QStringList driver_arguments(const Scene& setup, unsigned jobs = 1) {
    return {"--events", host::to_qstring(setup.events), "--folder", host::to_qstring(setup.package),
            "--save",   host::to_qstring(setup.save),   "--jobs",   QString::number(jobs)};
}

// Read while the run may still be writing: a line not yet whole is taken as it is.
std::vector<QJsonObject> read_events(const fs::path& file) {
    std::vector<QJsonObject> events;
    if (!fs::exists(file)) {
        return events;
    }
    const std::string log = test::read_file(file);
    std::size_t start = 0;
    while (start < log.size()) {
        const std::size_t end = log.find('\n', start);
        events.push_back(
            QJsonDocument::fromJson(QByteArray::fromStdString(log.substr(start, end - start)))
                .object());
        start = end == std::string::npos ? log.size() : end + 1;
    }
    return events;
}

// What is where archives go, with times, but not the folder's own: writing an archive there and
// removing it again changes that, and it is not the package's.
test::Snapshot beside_the_save_path(const Scene& setup) {
    test::Snapshot entries = test::snapshot(setup.out, test::Times::compared);
    entries.erase(".");
    return entries;
}

// The archive's own files beside the save path: none ever, as the run writes the archive into a
// file without a name until it is whole.
std::vector<std::string> archive_parts(const Scene& setup) {
    std::vector<std::string> names;
    for (const auto& [name, entry] : beside_the_save_path(setup)) {
        if (name.starts_with("clock.kpa.")) {
            names.push_back(name);
        }
    }
    return names;
}

// Whether the moment `during` names has come for the run `pid`: its archive file, open in the
// folder of the save path, there (or that large).
bool archive_reached(qint64 pid, const Scene& setup, During during) {
    const fs::path descriptors = fs::path("/proc") / std::to_string(pid) / "fd";
    const std::string folder = host::to_utf8(setup.out) + "/";
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(descriptors, error)) {
        std::error_code gone;
        const std::string target = host::to_utf8(fs::read_symlink(entry.path(), gone));
        if (gone || !target.starts_with(folder) || !target.ends_with(" (deleted)")) {
            continue;
        }
        if (during != During::archive_half_written) {
            return true;
        }
        const std::uintmax_t size = fs::file_size(entry.path(), gone);
        if (!gone && size >= half_written_bytes) {
            return true;
        }
    }
    return false;
}

// The run as the process that it is, so that it can be signalled halfway.
class LiveRun {
public:
    LiveRun(const Scene& setup, const QStringList& arguments, int pause_at = 0) {
        process_.setWorkingDirectory(host::to_qstring(setup.tool));
        process_.setProcessEnvironment(setup.environment(pause_at));
        process_.start(QString::fromUtf8(KPA_DRIVER), arguments);
        EXPECT_TRUE(process_.waitForStarted(wait_ms)) << process_.errorString().toStdString();
    }
    LiveRun(const LiveRun&) = delete;
    LiveRun& operator=(const LiveRun&) = delete;
    ~LiveRun() {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(wait_ms);
        }
    }

    // Until `reached` holds, or the run has ended, or a minute has passed; whether it held.
    template <typename Condition>
    bool wait_until(Condition reached) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
        while (!reached()) {
            if (process_.state() == QProcess::NotRunning ||
                std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            // Rather than a sleep: without an event loop, only a wait sees the process end.
            process_.waitForFinished(1);
        }
        return true;
    }

    // Until the run has shown its first dialog: its signal handlers are in place from then on.
    void wait_until_started(const fs::path& events) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
        while (read_events(events).empty() && std::chrono::steady_clock::now() < deadline &&
               process_.state() != QProcess::NotRunning) {
            process_.waitForFinished(5);
        }
    }

    qint64 pid() const { return process_.processId(); }

    void send(int number) {
#ifndef _WIN32
        ::kill(static_cast<pid_t>(process_.processId()), number);
#else
        (void)number;
#endif
    }

    // The exit status, or -1 after a crash or a death by signal.
    int finish() {
        EXPECT_TRUE(process_.waitForFinished(wait_ms)) << "the run did not end";
        err_ = process_.readAllStandardError().toStdString();
        return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
    }
    const std::string& errors() const { return err_; }

private:
    QProcess process_;
    std::string err_;
};

struct Stop {
    Kind kind;
    int signal_number;
    During during;
    int at_compile = 0;  // while compiling: the compile that waits, from 1
    // Held: at that file of progress (from 1) of that piece of long work (1 compiling, 2 writing
    // the archive).
    int stage = 0;
    int file = 0;
};

// The run's arguments for a run that `stop` will stop: held where the stop is to fall.
QStringList stopped_run_arguments(const Scene& setup, const Stop& stop) {
    QStringList arguments = driver_arguments(setup);
    if (stop.during == During::save_chooser) {
        // Answered only after a minute, which the stop cuts short.
        arguments << "--save-delay" << QString::number(wait_ms);
    }
    if (stop.during == During::archive_begun || stop.during == During::held) {
        const QString at = stop.during == During::held
                               ? QString::number(stop.stage) + ":" + QString::number(stop.file)
                               : QString("2:1");
        arguments << "--hold-at-progress" << at << "--hold-marker"
                  << host::to_qstring(setup.held());
    }
    return arguments;
}

bool save_chooser_open(const Scene& setup) {
    for (const QJsonObject& event : read_events(setup.events)) {
        if (event["op"] == "choose_save_path") {
            return true;
        }
    }
    return false;
}

// Waits for the moment the stop names.
void wait_for(LiveRun& run, const Scene& setup, const Stop& stop) {
    run.wait_until_started(setup.events);
    switch (stop.during) {
        case During::compiling:
            ASSERT_TRUE(run.wait_until([&] { return setup.compiler_waits(); }))
                << "the run ended before that compile";
            return;
        case During::save_chooser:
            ASSERT_TRUE(run.wait_until([&] { return save_chooser_open(setup); }))
                << "the run ended before the save chooser";
            return;
        case During::held:
            ASSERT_TRUE(run.wait_until([&] { return fs::exists(setup.held()); }))
                << "the run ended before that file of progress";
            if (stop.stage == 2) {
                ASSERT_TRUE(archive_reached(run.pid(), setup, stop.during))
                    << "no archive file open while the archive is written";
            }
            return;
        case During::archive_begun:
            ASSERT_TRUE(run.wait_until([&] { return fs::exists(setup.held()); }))
                << "the run ended before the archive's first file";
            ASSERT_TRUE(archive_reached(run.pid(), setup, stop.during))
                << "no archive file open at the archive's first file";
            return;
        case During::archive_half_written:
            ASSERT_TRUE(run.wait_until([&] {
                return archive_reached(run.pid(), setup, stop.during);
            })) << "the run ended before it wrote that much of the archive";
            return;
    }
}

// A run of `stop`'s scene, started and caught where the stop is to fall, with what the folders
// held before it. On a loaded machine a run can end before the poll sees it halfway through its
// archive; it is then started again from a fresh scene, a few times.
struct CaughtRun {
    std::unique_ptr<Scene> setup;
    test::Snapshot package_before;
    test::Snapshot out_before;
    std::unique_ptr<LiveRun> run;
};

void catch_run(const Stop& stop, CaughtRun& caught) {
    for (int attempt = 1;; ++attempt) {
        caught.run.reset();
        caught.setup = std::make_unique<Scene>(stop.kind, 0, stop.during);
        const Scene& setup = *caught.setup;
        caught.package_before = test::snapshot(setup.package, test::Times::compared);
        caught.out_before = beside_the_save_path(setup);
        caught.run =
            std::make_unique<LiveRun>(setup, stopped_run_arguments(setup, stop), stop.at_compile);
        LiveRun& run = *caught.run;
        if (stop.during != During::archive_half_written || attempt == 5) {
            wait_for(run, setup, stop);
            return;
        }
        run.wait_until_started(setup.events);
        if (run.wait_until([&] { return archive_reached(run.pid(), setup, stop.during); })) {
            return;
        }
    }
}

std::string stop_name(const Stop& stop) {
    switch (stop.during) {
        case During::compiling:
            return "AtCompile" + std::to_string(stop.at_compile);
        case During::held:
            return (stop.stage == 1 ? "AtCompileProgress" : "AtArchiveFile") +
                   std::to_string(stop.file);
        case During::save_chooser:
            return "InTheSaveChooser";
        case During::archive_begun:
            return "WhenTheArchiveIsBegun";
        case During::archive_half_written:
            return "WhenTheArchiveIsHalfWritten";
    }
    return {};
}

std::string kind_name(Kind kind) {
    switch (kind) {
        case Kind::plain:
            return "Plain";
        case Kind::own_manifest_module:
            return "OwnManifestModule";
        case Kind::own_compiled_file:
            return "OwnCompiledFile";
    }
    return {};
}

class StopSignal : public ::testing::TestWithParam<Stop> {};

// Compiling four sources, the save chooser, and writing the archive: the points fall in each.
TEST_P(StopSignal, LeavesTheFolderAsItWasAndExitsWith128PlusTheSignal) {
#ifdef _WIN32
    GTEST_SKIP() << "POSIX signals";
#endif
    const Stop& stop = GetParam();
    CaughtRun caught;
    ASSERT_NO_FATAL_FAILURE(catch_run(stop, caught));
    const Scene& setup = *caught.setup;
    const test::Snapshot& package_before = caught.package_before;
    const test::Snapshot& out_before = caught.out_before;
    LiveRun& run = *caught.run;
    run.send(stop.signal_number);
    const int status = run.finish();
    EXPECT_EQ(setup.work_folders(), 0U) << "the work folder goes with the run";

    const std::vector<QJsonObject> events = read_events(setup.events);
    EXPECT_EQ(status, 128 + stop.signal_number) << run.errors() << describe(events);
    EXPECT_EQ(test::snapshot(setup.package, test::Times::compared), package_before)
        << describe(events);
    // No temporary file beside the save path; the earlier archive there as it was.
    EXPECT_EQ(beside_the_save_path(setup), out_before);
    // Stopped from outside, the run tells the user nothing (beyond what it warned of before).
    for (const QJsonObject& event : events) {
        EXPECT_FALSE(event["op"].toString().startsWith("show_") &&
                     !event["text"].toString().startsWith(QString::fromUtf8(
                         texts::package_warnings_intro.data(),
                         static_cast<qsizetype>(texts::package_warnings_intro.size()))))
            << describe(events);
    }
}

std::vector<Stop> signal_stops() {
    std::vector<Stop> stops;
    for (const Kind kind : {Kind::plain, Kind::own_manifest_module, Kind::own_compiled_file}) {
        for (const int number : {SIGINT, SIGTERM, SIGHUP}) {
            stops.push_back({kind, number, During::compiling, 1});
            stops.push_back({kind, number, During::compiling, 4});
            stops.push_back({kind, number, During::save_chooser});
            stops.push_back({kind, number, During::archive_begun});
        }
    }
    for (const int number : {SIGINT, SIGTERM, SIGHUP}) {
        stops.push_back({Kind::plain, number, During::archive_half_written});
        stops.push_back({Kind::plain, number, During::compiling, 3});
    }
    return stops;
}

std::string signal_text(int number) {
    switch (number) {
        case SIGINT:
            return "Int";
        case SIGTERM:
            return "Term";
        case SIGHUP:
            return "Hup";
        case SIGKILL:
            return "Kill";
    }
    return std::to_string(number);
}

// So that a test's parameter reads as its name does, not as the bytes of the structure.
void PrintTo(const Stop& stop, std::ostream* out) {
    *out << kind_name(stop.kind) << signal_text(stop.signal_number) << stop_name(stop);
}

INSTANTIATE_TEST_SUITE_P(, StopSignal, ::testing::ValuesIn(signal_stops()), [](const auto& info) {
    return kind_name(info.param.kind) + signal_text(info.param.signal_number) +
           stop_name(info.param);
});

// Once the archive is in place the run has done what it was asked: a stop signal while the
// success notice is up closes it, and the run still ends 0, its archive whole.
TEST(StopAfterTheArchive, TheRunStillEndsAsBundled) {
#ifdef _WIN32
    GTEST_SKIP() << "POSIX signals";
#endif
    for (const int number : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal_text(number));
        Scene setup(Kind::plain, 0);
        const test::Snapshot package_before = test::snapshot(setup.package, test::Times::compared);
        QStringList arguments = driver_arguments(setup);
        arguments << "--info-delay" << QString::number(wait_ms);
        LiveRun run(setup, arguments);
        ASSERT_TRUE(run.wait_until([&] {
            const std::vector<QJsonObject> events = read_events(setup.events);
            return !events.empty() && events.back()["op"] == "show_info";
        }));
        run.send(number);
        EXPECT_EQ(run.finish(), 0) << run.errors();

        const std::vector<QJsonObject> events = read_events(setup.events);
        EXPECT_EQ(events.back()["text"].toString().toStdString(),
                  std::string(texts::bundled_as) + host::to_utf8(setup.save))
            << describe(events);
        EXPECT_EQ(test::archive_files(setup.save).size(), 7U);
        EXPECT_EQ(test::snapshot(setup.package, test::Times::compared), package_before);
        EXPECT_EQ(setup.work_folders(), 0U);
        EXPECT_TRUE(archive_parts(setup).empty());
    }
}

// The command line likewise: a stop signal while its summary line waits to be written (standard
// output a pipe nobody reads yet) changes nothing; the line comes, and the exit status is 0.
TEST(StopAfterTheArchive, TheCommandLineStillPrintsItsSummary) {
#ifdef _WIN32
    GTEST_SKIP() << "POSIX signals";
#else
    Scene setup(Kind::plain, 0);
    const fs::path output = setup.temp / "stdout";
    ASSERT_EQ(::mkfifo(output.c_str(), 0600), 0);
    const int reader = ::open(output.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    const int filler = ::open(output.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ASSERT_GE(filler, 0);
    const std::string block(4096, 'x');
    std::size_t filled = 0;
    for (ssize_t wrote = 0; (wrote = ::write(filler, block.data(), block.size())) > 0;) {
        filled += static_cast<std::size_t>(wrote);
    }
    ::close(filler);

    QProcess process;
    process.setProcessEnvironment(setup.environment());
    process.setStandardOutputFile(host::to_qstring(output));
    process.start(QString::fromUtf8(KPA_BUNDLER),
                  {"bundle", host::to_qstring(setup.package), "-o", host::to_qstring(setup.save)});
    ASSERT_TRUE(process.waitForStarted(wait_ms));
    // The work folder goes once the archive is in place.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    while (!(test::read_file(setup.save).starts_with("PK") && setup.work_folders() == 0) &&
           std::chrono::steady_clock::now() < deadline && process.state() != QProcess::NotRunning) {
        QThread::msleep(5);
    }
    ASSERT_EQ(process.state(), QProcess::Running) << process.readAllStandardError().toStdString();
    ::kill(static_cast<pid_t>(process.processId()), SIGINT);

    std::string out;
    char buffer[4096];
    while (true) {
        const ssize_t count = ::read(reader, buffer, sizeof buffer);
        if (count > 0) {
            out.append(buffer, static_cast<std::size_t>(count));
        } else if (count == 0 && process.state() == QProcess::NotRunning) {
            break;
        } else {
            process.waitForFinished(5);
        }
    }
    ::close(reader);
    const std::string err = process.readAllStandardError().toStdString();
    ASSERT_EQ(process.exitStatus(), QProcess::NormalExit) << err;
    EXPECT_EQ(process.exitCode(), 0) << err;
    ASSERT_EQ(out.size() > filled ? out.substr(0, filled) : out, std::string(filled, 'x'));
    EXPECT_EQ(out.substr(filled).rfind(host::to_utf8(setup.save) + ": 7 entries, ", 0), 0U)
        << out.substr(filled);
#endif
}

class Killed : public ::testing::TestWithParam<Stop> {};

// SIGKILL cannot be answered, and needs no answer: the run has changed nothing in the package,
// and its archive had no name beside the save path. The next run removes the work folder the
// killed one left, once it is old enough not to be a run's that has just begun.
TEST_P(Killed, LeavesThePackageAsItWasAndNothingBesideTheSavePath) {
#ifdef _WIN32
    GTEST_SKIP() << "POSIX signals";
#endif
    const Stop& stop = GetParam();
    CaughtRun caught;
    ASSERT_NO_FATAL_FAILURE(catch_run(stop, caught));
    const Scene& setup = *caught.setup;
    const test::Snapshot& package_before = caught.package_before;
    const test::Snapshot& out_before = caught.out_before;
    caught.run->send(SIGKILL);
    EXPECT_EQ(caught.run->finish(), -1);
    caught.run.reset();
    EXPECT_EQ(test::snapshot(setup.package, test::Times::compared), package_before);
    EXPECT_EQ(beside_the_save_path(setup), out_before);
    EXPECT_TRUE(archive_parts(setup).empty());
    ASSERT_EQ(setup.work_folders(), 1U);
    for (const fs::directory_entry& left : fs::directory_iterator(setup.temp_dir)) {
        fs::last_write_time(left.path(), fs::file_time_type::clock::now() - std::chrono::hours(1));
    }

    fs::remove(setup.events);
    setup.go();
    const test::ProcessResult next =
        test::run_process(host::from_utf8(KPA_DRIVER), driver_arguments(setup), setup.tool, wait_ms,
                          setup.environment());
    EXPECT_EQ(next.exit_code, 0) << next.err;
    const std::vector<QJsonObject> events = read_events(setup.events);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["text"].toString().toStdString(),
              std::string(texts::bundled_as) + host::to_utf8(setup.save))
        << describe(events);
    EXPECT_EQ(test::snapshot(setup.package, test::Times::compared), package_before)
        << describe(events);
    EXPECT_EQ(setup.work_folders(), 0U);
    const test::Snapshot out_after = test::snapshot(setup.out);
    EXPECT_EQ(out_after.size(), 2U);
    EXPECT_EQ(out_after.at("other.kpa").bytes, "another archive");
    EXPECT_TRUE(out_after.at("clock.kpa").bytes.starts_with("PK"));
}

std::vector<Stop> kill_stops() {
    std::vector<Stop> stops;
    for (const Kind kind : {Kind::plain, Kind::own_manifest_module, Kind::own_compiled_file}) {
        // At each of the four compiles, at every other of the seven files the compile stage goes
        // through, in the save chooser, at each of the archive's seven files, and while a large
        // one is written.
        for (int compile = 1; compile <= 4; ++compile) {
            stops.push_back({kind, SIGKILL, During::compiling, compile});
        }
        for (const int file : {1, 3, 5, 7}) {
            stops.push_back({kind, SIGKILL, During::held, 0, 1, file});
        }
        stops.push_back({kind, SIGKILL, During::save_chooser});
        stops.push_back({kind, SIGKILL, During::archive_begun});
        for (int file = 2; file <= 7; ++file) {
            stops.push_back({kind, SIGKILL, During::held, 0, 2, file});
        }
        stops.push_back({kind, SIGKILL, During::archive_half_written});
    }
    return stops;
}

INSTANTIATE_TEST_SUITE_P(, Killed, ::testing::ValuesIn(kill_stops()), [](const auto& info) {
    return kind_name(info.param.kind) + stop_name(info.param);
});

// Two starts at once (a double click): each run has a work folder of its own, and both write a
// whole archive. The second runs from its start to its end while the first waits at its first
// compile.
TEST(TwoRunsAtOnce, BothSucceedAndTheFolderIsAsItWas) {
    Scene setup(Kind::plain, 0);
    // A large initialiser: the window for a race is widest while it is read.
    std::string initialiser = "from . import app\n";
    while (initialiser.size() < 4 * 1024 * 1024) {
        initialiser += "# " + std::string(76, 'x') + "\n";
    }
    test::write_file(setup.package / "__init__.py", initialiser);
    age(setup.package);
    const test::Snapshot package_before = test::snapshot(setup.package, test::Times::compared);

    LiveRun first(setup, driver_arguments(setup), 1);
    ASSERT_TRUE(first.wait_until([&] { return setup.compiler_waits(); })) << first.errors();
    const fs::path second_events = setup.temp / "second.jsonl";
    QStringList arguments = driver_arguments(setup);
    arguments[1] = host::to_qstring(second_events);
    arguments[5] = host::to_qstring(setup.out / "second.kpa");
    const test::ProcessResult second = test::run_process(host::from_utf8(KPA_DRIVER), arguments,
                                                         setup.tool, wait_ms, setup.environment());
    setup.go();
    EXPECT_EQ(first.finish(), 0) << first.errors();
    EXPECT_EQ(second.exit_code, 0) << second.err;

    for (const auto& [events_file, archive] :
         {std::pair{setup.events, setup.save},
          std::pair{second_events, setup.out / "second.kpa"}}) {
        const std::vector<QJsonObject> events = read_events(events_file);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back()["text"].toString().toStdString(),
                  std::string(texts::bundled_as) + host::to_utf8(archive))
            << describe(events);
        const test::ProcessResult names =
            test::run_process(test::python_program(), {"-c",
                                                       "import sys, zipfile\n"
                                                       "z = zipfile.ZipFile(sys.argv[1])\n"
                                                       "assert z.testzip() is None\n"
                                                       "print(' '.join(sorted(z.namelist())))\n",
                                                       host::to_qstring(archive)});
        EXPECT_EQ(names.out,
                  "clock/__init__.mpy clock/app.mpy clock/icon.png clock/lib/data/notes.txt "
                  "clock/lib/util.mpy clock/manifest.mpy clock/manifest.yml\n")
            << names.err;
    }
    EXPECT_EQ(test::snapshot(setup.package, test::Times::compared), package_before);
    EXPECT_EQ(setup.work_folders(), 0U);
}

// Cancel in the progress window stops the run at the next file and ends it like a cancelled save.
TEST(Cancel, StopsAtTheNextFileAndLeavesTheFolderAsItWas) {
    for (const int after_files : {1, 9}) {
        SCOPED_TRACE(after_files);
        Scene setup(Kind::own_compiled_file, 0);
        const test::Snapshot package_before = test::snapshot(setup.package, test::Times::compared);
        const test::Snapshot out_before = beside_the_save_path(setup);
        QStringList arguments = driver_arguments(setup);
        arguments << "--cancel-after" << QString::number(after_files);

        const test::ProcessResult run = test::run_process(host::from_utf8(KPA_DRIVER), arguments,
                                                          setup.tool, wait_ms, setup.environment());

        EXPECT_EQ(run.exit_code, 0) << run.err;
        const std::vector<QJsonObject> events = read_events(setup.events);
        ASSERT_GE(events.size(), 3U) << describe(events);
        EXPECT_EQ(events[events.size() - 2], QJsonObject({{"op", "cancel"}})) << describe(events);
        EXPECT_EQ(events.back(), QJsonObject({{"op", "show_warning"},
                                              {"title", "Warning"},
                                              {"text", "Bundling cancelled"}}));
        // After one file it is compiling, after nine writing the archive; the package's own
        // lib/util.mpy is warned of first.
        EXPECT_EQ(events.size(), after_files == 1 ? 4U : 5U) << describe(events);
        EXPECT_EQ(test::snapshot(setup.package, test::Times::compared), package_before);
        EXPECT_EQ(beside_the_save_path(setup), out_before);
        fs::remove(setup.events);
    }
}

// Processes that run `program`.
std::vector<int> processes_running(const fs::path& program) {
    std::vector<int> found;
    std::error_code error;
    for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
        const std::string name = host::to_utf8(it->path().filename());
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::error_code unreadable;
        if (fs::read_symlink(it->path() / "exe", unreadable) == program) {
            found.push_back(std::stoi(name));
        }
    }
    return found;
}

// The compiled files the stand-in has begun beside the copies it is given: its first two bytes
// alone.
std::size_t outputs_begun(const fs::path& package) {
    std::size_t count = 0;
    std::error_code error;
    for (fs::recursive_directory_iterator it(package, error), end; !error && it != end;
         it.increment(error)) {
        std::error_code unreadable;
        if (it->path().extension() == ".mpy" && fs::file_size(it->path(), unreadable) == 2) {
            ++count;
        }
    }
    return count;
}

class StopWhileEightCompile : public ::testing::TestWithParam<int> {};

// Eight compiles in flight, each far from its end: a stop signal ends and reaps them all; after
// SIGKILL they go with the tool. The package is as it was either way.
TEST_P(StopWhileEightCompile, EveryCompilerEndsAndTheFolderIsAsItWas) {
#ifdef _WIN32
    GTEST_SKIP() << "POSIX signals";
#endif
    const int number = GetParam();
    Scene setup(Kind::own_compiled_file, 60000);
    for (int i = 0; i < 12; ++i) {
        test::write_file(setup.package / "many" / ("m" + std::to_string(i) + ".py"),
                         "X = " + std::to_string(i) + "\n");
    }
    age(setup.package);
    const fs::path compiler =
        fs::canonical(setup.tool / "mpy-cross" / test::mpy_cross_program().filename());
    const test::Snapshot package_before = test::snapshot(setup.package, test::Times::compared);
    const test::Snapshot out_before = beside_the_save_path(setup);
    {
        LiveRun run(setup, driver_arguments(setup, 8));
        ASSERT_TRUE(run.wait_until([&] { return outputs_begun(setup.temp_dir) >= 8; }))
            << run.errors();
        EXPECT_EQ(processes_running(compiler).size(), 8u);
        run.send(number);
        EXPECT_EQ(run.finish(), number == SIGKILL ? -1 : 128 + number) << run.errors();
    }
    // Reaped with the tool, or ended by the system as it went.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!processes_running(compiler).empty() && std::chrono::steady_clock::now() < deadline) {
        QThread::msleep(10);
    }
    EXPECT_TRUE(processes_running(compiler).empty());
    EXPECT_EQ(setup.work_folders(), number == SIGKILL ? 1U : 0U);
    EXPECT_EQ(test::snapshot(setup.package, test::Times::compared), package_before);
    EXPECT_EQ(beside_the_save_path(setup), out_before);
}

INSTANTIATE_TEST_SUITE_P(, StopWhileEightCompile, ::testing::Values(SIGTERM, SIGKILL),
                         [](const auto& info) { return signal_text(info.param); });

}  // namespace
}  // namespace kpa::bundle
