// Whole runs of the real program on one compile cache: what a hit gives, and what is never taken.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "cache/cache_store.h"
#include "compiler/compiler.h"
#include "host/host.h"
#include "host/paths.h"
#include "support/test_support.h"

namespace kpa::cache {
namespace {

namespace fs = std::filesystem;
using host::from_utf8;
using host::to_qstring;
using host::to_utf8;
using test::ProcessResult;

const fs::path tool = from_utf8(KPA_BUNDLER);

// The package the runs bundle: nested modules, names a compiler could trip on, float literals the
// compiler changes (notes) and manifest values that become floats.
void write_package(const fs::path& package) {
    // The five sources written here, the manifest module and the module of float literals make the
    // seven entries that a test below counts: a source added or removed changes that number.
    write_file(package / "__init__.py", "from . import app\n");
    write_file(package / "manifest.yml", std::string(test::clock_manifest) + "  ratio: 928.0\n");
    write_file(package / "app.py", "def now():\n    return 928.0\n");
    write_file(package / "lib" / "face.py", "FACES = [1, 2, 3]\n");
    // This name has a space and a non-ASCII letter, the next one a leading dash that a command
    // line could take for an option.
    write_file(package / from_utf8("lib/zeit é.py"), "GREETING = 'grüß'\n");
    write_file(package / "lib" / "-odd.py", "X = 41.0\n");
    write_file(package / "icon.png", "\x89PNG");
}

// A `node` first on the PATH that notes each start and runs the real one.
class CountedNode {
public:
    CountedNode() {
        // "$*" puts all arguments of a start on one line of the log, which the counting below
        // relies on, while "$@" passes them on unchanged. With exec the real Node.js takes the
        // shell's place, so its streams and exit code reach the tool directly.
        write_file(bin_ / "node", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + to_utf8(log_) +
                                      "'\nexec '" + to_utf8(test::node_program()) + "' \"$@\"\n");
        fs::permissions(bin_ / "node", fs::perms(0755));
    }
    // The folder comes first so that this `node` is found before any other; the rest of the PATH
    // stays usable.
    QString path_variable() const {
        return to_qstring(bin_) + ":" + QString::fromLocal8Bit(qgetenv("PATH"));
    }
    // How many starts compiled: the server, or a launcher of a program's own.
    int compiling_starts() const {
        // Starts without a .cjs file among their arguments are logged but not counted. The log is
        // made by the first start, so no log means zero.
        int count = 0;
        std::istringstream lines(fs::exists(log_) ? read_file(log_) : "");
        for (std::string line; std::getline(lines, line);) {
            count += line.find(".cjs") != std::string::npos ? 1 : 0;
        }
        return count;
    }

    // The number of workers the last server was started with (its last argument).
    std::string last_server_workers() const {
        std::string workers;
        std::istringstream lines(fs::exists(log_) ? read_file(log_) : "");
        for (std::string line; std::getline(lines, line);) {
            if (line.find("compile_server.cjs") != std::string::npos) {
                // A line that ends in "compile_server.cjs 4" gives "4". Later lines overwrite
                // earlier ones, and the result stays empty if no server was started.
                workers = line.substr(line.rfind(' ') + 1);
            }
        }
        return workers;
    }

private:
    // Must stay the first member: bin_ and log_ are built from it, and members are initialised in
    // the order of their declaration.
    TempDir dir_;
    fs::path bin_ = dir_ / "bin";
    fs::path log_ = dir_ / "starts.log";
};

// Keeps just the note lines, in their order, so that two runs can be compared whatever else they
// wrote to standard error.
std::vector<std::string> notes_of(const std::string& err) {
    std::vector<std::string> notes;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("kpa-bundler: note:")) {
            notes.push_back(line);
        }
    }
    return notes;
}

// Gives each test its own package, cache home and counted Node.js. Within a test, the runs share
// the cache on disk and the log of starts. Most tests bundle once with --no-cache for reference,
// then through the cache, and compare the archives byte for byte and the number of compiling
// starts.
class CacheRun : public ::testing::Test {
protected:
    void SetUp() override { write_package(package_); }

    // Every run on the one counted Node.js, which is part of what the entries are kept for.
    QProcessEnvironment environment() const {
        // The cache goes to the test's own folder, away from the user's real one. The fixed
        // SOURCE_DATE_EPOCH keeps the time of a run out of the archives, which are compared byte
        // for byte, and a size bound from the tester's own environment is taken out, as it could
        // change what is kept.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("PATH", node_.path_variable());
        environment.insert("XDG_CACHE_HOME", to_qstring(cache_home_));
        environment.insert("SOURCE_DATE_EPOCH", "1700000000");
        environment.remove("KPA_BUNDLER_CACHE_MIB");
        return environment;
    }

    ProcessResult run(const QStringList& arguments,
                      std::optional<QProcessEnvironment> environment = std::nullopt,
                      const fs::path& program = tool) const {
        // `this->` is needed because the parameter hides the method of the same name.
        return test::run_process(program, arguments, temp_.path(), 120000,
                                 environment ? *environment : this->environment());
    }

    // Bundles the package into `name` and returns the archive's bytes.
    std::string bundle(const std::string& name, const QStringList& options = {},
                       std::optional<QProcessEnvironment> environment = std::nullopt,
                       const fs::path& program = tool) const {
        const fs::path archive = temp_ / name;
        const ProcessResult result =
            run(QStringList{"bundle", to_qstring(package_), "-o", to_qstring(archive)} + options,
                environment, program);
        EXPECT_EQ(result.exit_code, 0) << result.err;
        last_err_ = result.err;
        // Without an archive the empty string makes the caller's comparison fail. A name used in
        // an earlier round may still hold that round's archive, so there the exit code above is
        // what shows a failed run.
        return fs::exists(archive) ? read_file(archive) : std::string();
    }

    // What the cache folder holds but the records of runs (`run-` files): the entries, and any
    // writer's temporary file.
    std::vector<fs::path> entries() const {
        std::vector<fs::path> found;
        // directory_iterator throws on a folder that does not exist; here that counts as no
        // entries.
        if (fs::exists(cache_)) {
            for (const fs::directory_entry& entry : fs::directory_iterator(cache_)) {
                if (!entry.path().filename().string().starts_with("run-")) {
                    found.push_back(entry.path());
                }
            }
        }
        return found;
    }

    CountedNode node_;
    // Must come before the paths below, which are built from it.
    TempDir temp_;
    const fs::path package_ = temp_ / "clock";
    const fs::path cache_home_ = temp_ / "cache home";
    const fs::path cache_ = cache_home_ / "kpa-bundler";
    // Standard error of the latest bundle() call; run() alone does not set it. Mutable because
    // bundle() is const.
    mutable std::string last_err_;
};

TEST_F(CacheRun, AHitGivesTheArchiveOfAFullCompileAndStartsNoCompiler) {
    // Has to come first: only before any run with the cache can the missing folder prove that
    // --no-cache made none.
    const std::string full = bundle("full.kpa", {"--no-cache"});
    const std::string full_err = last_err_;
    EXPECT_FALSE(fs::exists(cache_home_)) << "--no-cache writes nothing";
    EXPECT_EQ(notes_of(full_err).size(), 2u) << full_err;

    EXPECT_EQ(bundle("cold.kpa"), full);
    EXPECT_EQ(entries().size(), 7u)
        << "every source, the manifest module and the one module of the package's float literals";
    const test::Snapshot kept = test::snapshot(cache_);

    // Read after the full and the cold bundle, which both had to compile, so that the warm one
    // must add nothing to it.
    const int cold_starts = node_.compiling_starts();
    EXPECT_EQ(bundle("warm.kpa"), full);
    EXPECT_EQ(notes_of(last_err_), notes_of(full_err)) << "the same notes, hit or miss";
    EXPECT_EQ(node_.compiling_starts(), cold_starts) << "every source hit: no Node.js started";

    EXPECT_EQ(test::snapshot(cache_), kept) << "hits keep the entries as they were";

    // check compiles what the bundle compiled (the initialiser with the run's import line too):
    // after the bundles it finds everything kept.
    const ProcessResult fresh = run({"check", to_qstring(package_), "--json", "--no-cache"});
    // Read after `fresh`, which runs without the cache; the two checks that follow must add no
    // start.
    const int before = node_.compiling_starts();
    const ProcessResult cold = run({"check", to_qstring(package_), "--json"});
    const ProcessResult warm = run({"check", to_qstring(package_), "--json"});
    EXPECT_EQ(warm.exit_code, 0) << warm.err;
    EXPECT_NE(fresh.out.find("928.0"), std::string::npos) << fresh.out;
    EXPECT_EQ(cold.out, fresh.out);
    EXPECT_EQ(warm.out, fresh.out) << "check's notes come from the same bytes";
    EXPECT_EQ(node_.compiling_starts(), before)
        << "a check after a bundle hits and starts no Node.js either";
}

// Every source found but the one module of the float literals, which this set of them never
// compiled to: the run compiles it and ends, as the run without the cache does.
TEST_F(CacheRun, ANewFloatLiteralsModuleAfterEverySourceHitStillCompiles) {
    bundle("cold.kpa");
    ASSERT_EQ(run({"check", to_qstring(package_)}).exit_code, 0);
    // The one source with 41.0 goes, which leaves 928.0 as the only float literal. The other
    // sources are unchanged and still hit, but the module for this smaller set was never kept.
    fs::remove(package_ / "lib" / "-odd.py");
    const std::string full = bundle("full.kpa", {"--no-cache"});
    const ProcessResult fresh = run({"check", to_qstring(package_), "--json", "--no-cache"});
    const fs::path archive = temp_ / "again.kpa";
    // Called directly for its limit of 30000 in place of run()'s 120000, so that a run that never
    // ends fails sooner.
    const ProcessResult bundled =
        test::run_process(tool, {"bundle", to_qstring(package_), "-o", to_qstring(archive)},
                          temp_.path(), 30000, environment());
    ASSERT_EQ(bundled.exit_code, 0) << bundled.err;
    EXPECT_EQ(read_file(archive), full);
    const ProcessResult checked = test::run_process(tool, {"check", to_qstring(package_), "--json"},
                                                    temp_.path(), 30000, environment());
    EXPECT_EQ(checked.exit_code, 0) << checked.err;
    EXPECT_EQ(checked.out, fresh.out);
}

// The record of the last run on the package only decides whether Node.js starts before the
// first source is looked up: when it is sure to be needed, never when every source hits. A record
// that is not the user's own, whole one is not read, and changes no archive.
TEST_F(CacheRun, TheLastRunsRecordOnlyDecidesWhetherNodeStartsAtOnce) {
    bundle("cold.kpa");
    // The record's name is a digest of the package's path: found as the one there is.
    const auto record_file = [this] {
        std::vector<fs::path> found;
        for (const fs::directory_entry& entry : fs::directory_iterator(cache_)) {
            if (entry.path().filename().string().starts_with("run-")) {
                found.push_back(entry.path());
            }
        }
        EXPECT_EQ(found.size(), 1u) << "one record for the bundles of the package";
        // front() on an empty vector is undefined, so a missing record gives a path that does not
        // exist, after the failed expectation above has told of it.
        return found.empty() ? cache_ / "run-none" : found.front();
    };
    const fs::path elsewhere = temp_ / "elsewhere";
    // A few changed sources are compiled by the server's own thread; without a record it is sure
    // of, it starts all its workers.
    const std::string all_workers =
        std::to_string(std::min(compiler::compile_jobs(0), host::usable_processors()));
    // `starts` is whether Node.js must start although every source hits, and `few` whether the
    // server must then have been given one worker instead of all of them.
    struct Case {
        const char* what;
        std::function<void(const fs::path& record)> make;
        bool starts;
        bool few = false;
    };
    // The order matters: each case works on the package and the record that the one before left.
    // "nothing changed since" passes only if the run after the touched source wrote a new record,
    // and the removed source stays away for all later cases.
    const Case cases[] = {
        {"nothing changed", [](const fs::path&) {}, false},
        {"a source touched",
         [this](const fs::path&) {
             const fs::path app = package_ / "app.py";
             // The bytes stay the same, so the source still hits; only its time differs from the
             // last run's.
             fs::last_write_time(app, fs::last_write_time(app) + std::chrono::seconds(2));
         },
         true, true},
        {"nothing changed since", [](const fs::path&) {}, false},
        {"a source removed", [this](const fs::path&) { fs::remove(package_ / "lib" / "face.py"); },
         true, true},
        {"a link to a record",
         [&elsewhere](const fs::path& record) {
             // The link leads to a full copy of the real record, so its being a link is the one
             // reason to pass it over.
             fs::copy_file(record, elsewhere, fs::copy_options::overwrite_existing);
             fs::remove(record);
             fs::create_symlink(elsewhere, record);
         },
         true},
        {"garbage", [](const fs::path& record) { write_file(record, "garbage"); }, true},
        {"cut short",
         [](const fs::path& record) {
             const std::string whole = read_file(record);
             write_file(record, whole.substr(0, whole.size() - 1));
         },
         true},
        {"open to others", [](const fs::path& record) { fs::permissions(record, fs::perms(0644)); },
         true},
        {"another user's",
         [](const fs::path& record) {
             // Only root can give a file away. For other users the record is emptied instead,
             // which must likewise start Node.js at once.
             if (::geteuid() == 0) {
                 ASSERT_EQ(::chown(record.c_str(), 65534, 65534), 0);
             } else {
                 write_file(record, "");
             }
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The change comes before the reference bundle, so both archives are made from the same
        // package. The --no-cache run between the change and the cached one must leave the altered
        // record alone, or the case would test nothing.
        c.make(record_file());
        const std::string full = bundle("full.kpa", {"--no-cache"});
        const int before = node_.compiling_starts();
        EXPECT_EQ(bundle("again.kpa"), full);
        EXPECT_EQ(node_.compiling_starts() - before, c.starts ? 1 : 0)
            << "every source hits: only the record can start it";
        if (c.starts) {
            EXPECT_EQ(node_.last_server_workers(), c.few ? "1" : all_workers);
        }
        EXPECT_FALSE(fs::is_symlink(record_file())) << "a link is replaced, never written through";
    }
}

TEST_F(CacheRun, AnEntryNotWholeIsCompiledAgainAndReplaced) {
    struct Case {
        const char* what;
        std::function<std::string(const std::string& entry)> spoil;
    };
    // Each of these must fail in compiled_bytes. The changed byte is the last one, so length and
    // leading bytes still look right and only the digest tells. The source text has 9 bytes, fewer
    // than a digest alone.
    const Case cases[] = {
        {"truncated", [](const std::string& entry) { return entry.substr(0, entry.size() / 2); }},
        {"one byte changed",
         [](const std::string& entry) {
             std::string bytes = entry;
             bytes.back() ^= 0x20;
             return bytes;
         }},
        {"not bytecode", [](const std::string&) { return std::string("print(1)\n"); }},
    };
    const std::string full = bundle("full.kpa", {"--no-cache"});
    bundle("fill.kpa");
    const test::Snapshot whole = test::snapshot(cache_);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const fs::path& entry : entries()) {
            write_file(entry, c.spoil(read_file(entry)));
        }
        EXPECT_EQ(bundle("again.kpa"), full);
        // Equal to the first fill, so each case also starts from whole entries again.
        EXPECT_EQ(test::snapshot(cache_), whole) << "each entry made whole again";
    }
}

TEST_F(CacheRun, AnEntryThatIsALinkOrAnotherUsersIsNeverRead) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& entry, const std::string& lie, const fs::path& spare)>
            make;
        bool needs_root;
    };
    const Case cases[] = {
        {"a link",
         [](const fs::path& entry, const std::string& lie, const fs::path& spare) {
             write_file(spare, lie);
             // Open to its owner alone, so that nothing but the link speaks against the entry.
             fs::permissions(spare, fs::perms::owner_read | fs::perms::owner_write);
             fs::remove(entry);
             fs::create_symlink(spare, entry);
         },
         false},
        {"another user's",
         [](const fs::path& entry, const std::string& lie, const fs::path&) {
             write_file(entry, lie);
             ASSERT_EQ(::chown(entry.c_str(), 65534, 65534), 0);
         },
         true},
    };
    const std::string full = bundle("full.kpa", {"--no-cache"});
    const std::string app = read_file(package_ / "app.py");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Giving a file to another user needs root, so this case is passed over without it.
        if (c.needs_root && ::geteuid() != 0) {
            continue;
        }
        // Starts from an empty cache, as the case before left its altered entries there.
        fs::remove_all(cache_home_);
        bundle("fill.kpa");
        // Whole entries, each holding the bytes another one was kept for: were any read, the
        // archive would show it.
        const std::vector<fs::path> kept = entries();
        std::vector<std::string> bytes;
        for (const fs::path& entry : kept) {
            // Drops the digest of 32 bytes at the front and keeps the compiled bytes.
            bytes.push_back(read_file(entry).substr(32));
        }
        for (std::size_t i = 0; i < kept.size(); ++i) {
            // An entry's file name is its key in hex, 64 digits for 32 bytes; entry_bytes needs
            // the raw key.
            const std::string key =
                QByteArray::fromHex(QByteArray::fromStdString(kept[i].filename().string()))
                    .toStdString();
            // Each entry gets the next one's bytes, the last one those of the first. The digest is
            // made anew with the entry's own key, so compiled_bytes would accept the result: only
            // the check of the file itself can keep it out.
            c.make(kept[i], entry_bytes(key, bytes[(i + 1) % bytes.size()]),
                   temp_ / ("spare" + std::to_string(i)));
        }
        EXPECT_EQ(bundle("again.kpa"), full);
    }
}

TEST_F(CacheRun, ANewCompilerBuildOrNodeMisses) {
    bundle("first.kpa");
    const std::size_t first = entries().size();
    // Another Node.js (here another file that runs the same one): every source compiled again.
    const CountedNode other_node;
    QProcessEnvironment upgraded = environment();
    upgraded.insert("PATH", other_node.path_variable());
    EXPECT_EQ(bundle("new-node.kpa", {}, upgraded), read_file(temp_ / "first.kpa"));
    EXPECT_GT(other_node.compiling_starts(), 0);
    EXPECT_EQ(entries().size(), 2 * first) << "another Node.js's entries are kept apart";
    // The same compiler folder with a program of other bytes: a new build.
    TempDir install;
    const fs::path compilers = install / "compilers";
    fs::copy(test::compiler_base() / "mpy-cross", compilers, fs::copy_options::recursive);
    const fs::path program = compilers / test::mpy_cross_program().filename();
    {
        std::string bytes = read_file(program);
        // A zero byte added at the end changes the file's content but not what the program does,
        // so the archive can still be compared with the first.
        bytes += '\0';
        write_file(program, bytes);
    }
    const fs::path rebuilt = test::install_tool_with_compiler(install.path(), tool, compilers);
    // nullopt brings back the first counted Node.js, so the compiler is all that differs from the
    // first run. With seven entries a run, the cache now holds 21.
    const std::string archive = bundle("rebuilt.kpa", {}, std::nullopt, rebuilt);
    EXPECT_EQ(archive, read_file(temp_ / "first.kpa"));
    EXPECT_EQ(entries().size(), 3 * first) << "every source compiled again, and kept apart";
}

TEST_F(CacheRun, TwoRunsAtOnceBothSucceedLeavingWholeEntries) {
    for (int i = 0; i < 60; ++i) {
        write_file(package_ / "many" / ("m" + std::to_string(i) + ".py"),
                   "def f(n):\n    return n * " + std::to_string(i) + "\n");
    }
    fs::create_directories(temp_ / "other");
    // The copy has the same sources under the same folder name, so both archives must equal the
    // one reference, and both runs want to keep the same modules in the one cache.
    fs::copy(package_, temp_ / "other" / "clock", fs::copy_options::recursive);
    const std::string full = bundle("full.kpa", {"--no-cache"});
    std::vector<std::unique_ptr<QProcess>> runs;
    for (const fs::path& folder : {package_, temp_ / "other" / "clock"}) {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(environment());
        process->start(to_qstring(tool), {"bundle", to_qstring(folder), "-o",
                                          to_qstring(folder.parent_path() / "at-once.kpa")});
        // start() does not wait for the program to end, so both are under way before the loop
        // below waits for the first.
        runs.push_back(std::move(process));
    }
    for (const std::unique_ptr<QProcess>& process : runs) {
        ASSERT_TRUE(process->waitForFinished(120000));
        EXPECT_EQ(process->exitCode(), 0) << process->readAllStandardError().toStdString();
    }
    EXPECT_EQ(read_file(temp_ / "at-once.kpa"), full);
    EXPECT_EQ(read_file(temp_ / "other" / "at-once.kpa"), full);
    for (const fs::path& entry : entries()) {
        // A finished entry is named by the 64 hex digits of its key; a name of another length
        // would be a leftover.
        EXPECT_EQ(entry.filename().string().size(), 64u) << "no temporary file stays";
    }
    const int before = node_.compiling_starts();
    EXPECT_EQ(bundle("after.kpa"), full);
    EXPECT_EQ(node_.compiling_starts(), before) << "every entry was whole";
}

TEST_F(CacheRun, AFailingSourceShowsItsDiagnosticEveryTime) {
    write_file(package_ / "broken.py", "def f(:\n    pass\n");
    // The second round meets the cache that the first one left: a failure must be neither kept as
    // a result nor lose its message there.
    for (const char* round : {"first", "second"}) {
        SCOPED_TRACE(round);
        const ProcessResult bundled =
            run({"bundle", to_qstring(package_), "-o", to_qstring(temp_ / "x.kpa")});
        EXPECT_EQ(bundled.exit_code, 1);
        EXPECT_NE(bundled.err.find("SyntaxError"), std::string::npos) << bundled.err;
        const ProcessResult checked = run({"check", to_qstring(package_)});
        EXPECT_EQ(checked.exit_code, 1);
        EXPECT_NE(checked.err.find("SyntaxError"), std::string::npos) << checked.err;
    }
}

TEST_F(CacheRun, StaysWithinItsBound) {
    // About 40 KiB compiled each: several MiB in all, against a bound of 1 MiB.
    for (int i = 0; i < 80; ++i) {
        // The texts alone come to 80 times 40 KiB, a little over 3 MiB. The letters repeat after
        // 26 files, so N is what keeps b0 and b26 apart.
        write_file(package_ / "big" / ("b" + std::to_string(i) + ".py"),
                   "TEXT = '" + std::string(40 * 1024, static_cast<char>('a' + i % 26)) + "'\n" +
                       "N = " + std::to_string(i) + "\n");
    }
    QProcessEnvironment bounded = environment();
    bounded.insert("KPA_BUNDLER_CACHE_MIB", "1");
    const std::string full = bundle("full.kpa", {"--no-cache"});
    for (const char* round : {"first", "second"}) {
        SCOPED_TRACE(round);
        EXPECT_EQ(bundle("bounded.kpa", {}, bounded), full);
        // Adds up the entries without the records of runs. The lower bound guards against a cache
        // that meets its limit by dropping everything; 1 MiB has room for about 25 of these
        // modules.
        std::uintmax_t total = 0;
        for (const fs::path& entry : entries()) {
            total += fs::file_size(entry);
        }
        EXPECT_GT(total, 512u * 1024) << "it keeps what fits";
        EXPECT_LE(total, 1024u * 1024);
    }
}

// A cache inside the package is not among them: the inspection refuses the package then, as it
// does the tool's other folders (command_line_test, TheToolsOwnFoldersInsideThePackageAreRefused).
TEST_F(CacheRun, ACacheThatCannotBeUsedIsToldAndTheRunGoesOn) {
    // `make` spoils the cache folder or the environment of the run, and `told` is a part of the
    // message that both commands must then give.
    struct Case {
        const char* what;
        std::function<void(QProcessEnvironment& environment)> make;
        const char* told;
    };
    const Case cases[] = {
        {"open to others",
         [this](QProcessEnvironment&) {
             fs::create_directories(cache_);
             fs::permissions(cache_, fs::perms(0755));
         },
         "others may use it"},
        {"a link",
         [this](QProcessEnvironment&) {
             fs::create_directories(temp_ / "elsewhere");
             // The target is closed to others, so the link is the only thing wrong.
             fs::permissions(temp_ / "elsewhere", fs::perms(0700));
             fs::create_directories(cache_home_);
             fs::create_directory_symlink(temp_ / "elsewhere", cache_);
         },
         "it is a link"},
        {"a bound that is no number",
         [](QProcessEnvironment& environment) {
             environment.insert("KPA_BUNDLER_CACHE_MIB", "lots");
         },
         "KPA_BUNDLER_CACHE_MIB is not a whole number"},
    };
    const std::string full = bundle("full.kpa", {"--no-cache"});
    const test::Snapshot package = test::snapshot(package_);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the folder or link of the case before. remove_all deletes a link itself and does
        // not follow it.
        fs::remove_all(cache_home_);
        QProcessEnvironment environment = this->environment();
        c.make(environment);
        EXPECT_EQ(bundle("anyway.kpa", {}, environment), full);
        EXPECT_NE(last_err_.find(c.told), std::string::npos) << last_err_;
        EXPECT_EQ(test::snapshot(package_), package) << "nothing made in the package";
        const ProcessResult checked = run({"check", to_qstring(package_)}, environment);
        EXPECT_EQ(checked.exit_code, 0) << checked.err;
        EXPECT_NE(checked.err.find(c.told), std::string::npos) << checked.err;
        // The iterator follows a link at the cache's place, so this also shows that nothing was
        // written through it.
        EXPECT_EQ(entries().size(), 0u);
    }
}

}  // namespace
}  // namespace kpa::cache
