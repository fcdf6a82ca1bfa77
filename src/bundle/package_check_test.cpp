// `check` with the compiler it is given: every source compiled from a copy, every failure found,
// and the package left as it was.

#include "bundle/package_check.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "bundle/build_bundle.h"
#include "cache/cached_compiler.h"
#include "driver/in_process_run.h"
#include "driver/scripted_frontend.h"
#include "host/error.h"
#include "host/paths.h"
#include "support/fake_compiler.h"
#include "support/test_support.h"

namespace kpa::bundle {
namespace {

namespace fs = std::filesystem;

fs::path clock_package(const TempDir& temp) {
    const fs::path package = temp / "clock";
    write_file(package / "__init__.py", "def start():\n    return 'tick'\n");
    write_file(package / "app.py", "FAKE_FAIL\n");
    write_file(package / "lib" / "a.py", "FAKE_FAIL\n");
    write_file(package / "lib" / "b.py", "B = 1\n");
    write_file(package / "manifest.yml", std::string(test::clock_manifest));
    return package;
}

TEST(PackageCheck, EverySourceCompilesFromACopyAndEveryFailureIsFound) {
    TempDir temp;
    const fs::path package = clock_package(temp);
    const test::Snapshot before = test::snapshot(package, test::Times::compared);
    test::FakeCompiler compiler(2);

    const CheckReport report = check_package(package, compiler);

    ASSERT_EQ(report.errors.size(), 2u);
    for (const auto& [problem, path] :
         {std::pair{report.errors[0], "app.py"}, std::pair{report.errors[1], "lib/a.py"}}) {
        EXPECT_EQ(problem.path, path);
        EXPECT_EQ(problem.severity, Severity::error);
        EXPECT_EQ(problem.line, 1);
        EXPECT_TRUE(problem.message.starts_with("Does not compile:\n")) << problem.message;
        EXPECT_NE(problem.message.find("SyntaxError"), std::string::npos) << problem.message;
    }
    // The four sources and the module made from the manifest, none of them in the package.
    const std::vector<fs::path> compiled = compiler.compiled();
    EXPECT_EQ(compiled.size(), 5u);
    for (const fs::path& source : compiled) {
        EXPECT_FALSE(host::is_within(source, package)) << source;
    }
    EXPECT_EQ(test::snapshot(package, test::Times::compared), before);
}

// The copies share a few folders, but never with a name that could be the same file's on some
// host (case, Unicode form, one stem and so one .mpy), and what the compiler says of each is said
// of its own source.
TEST(PackageCheck, TwinNamesCompileInFoldersOfTheirOwn) {
    TempDir temp;
    const fs::path package = temp / "clock";
    const fs::path lib = package / "lib";
    write_file(package / "__init__.py", "X = 0\n");
    write_file(package / "manifest.yml", std::string(test::clock_manifest));
    write_file(package / "app.py", "FAKE_FAIL\n");
    write_file(lib / "__init__.py", "L = 0\n");
    write_file(lib / "app.py", "A = 1\n");
    // Where the file system folds case (Windows), App.py would be app.py itself.
    const bool case_twins = !fs::exists(lib / "App.py");
    if (case_twins) {
        write_file(lib / "App.py", "FAKE_FAIL\n");
    }
    write_file(lib / host::from_utf8("caf\xC3\xA9.py"), "FAKE_FAIL\n");
    write_file(lib / host::from_utf8("cafe\xCC\x81.py"), "N = 1\n");
    write_file(lib / "other.py", "O = 1\n");
    test::FakeCompiler compiler(2);

    const CheckReport report = check_package(package, compiler);

    std::vector<std::string> failing;
    for (const Problem& problem : report.errors) {
        failing.push_back(problem.path);
    }
    std::vector<std::string> expected = {"app.py", "lib/caf\xC3\xA9.py"};
    if (case_twins) {
        expected.insert(expected.begin() + 1, "lib/App.py");
    }
    EXPECT_EQ(failing, expected);
    std::map<std::string, std::set<fs::path>> folders_of;
    std::set<fs::path> folders;
    for (const fs::path& source : compiler.compiled()) {
        const std::string stem = host::to_utf8(source.stem());
        folders_of[stem == "App"            ? "app"
                   : stem == "cafe\xCC\x81" ? "caf\xC3\xA9"
                                            : stem]
            .insert(source.parent_path());
        folders.insert(source.parent_path());
    }
    EXPECT_EQ(folders_of["app"].size(), case_twins ? 3u : 2u);
    EXPECT_EQ(folders_of["__init__"].size(), 2u);
    EXPECT_EQ(folders_of["caf\xC3\xA9"].size(), 2u);
    EXPECT_LE(folders.size(), compiler.jobs() + 3u) << "a few folders, not one per source";
}

// A temporary folder inside the package: the check writes nothing there and says why, as the
// bundle refuses it.
TEST(PackageCheck, ATemporaryFolderInsideThePackageIsRefused) {
    TempDir temp;
    const fs::path package = clock_package(temp);
    fs::create_directories(package / "tmp");
    const test::Snapshot before = test::snapshot(package, test::Times::compared);
    const test::ScopedVariable temp_dir("TMPDIR", host::to_qstring(package / "tmp").toUtf8());
    test::FakeCompiler compiler;

    const CheckReport report = check_package(package, compiler);

    ASSERT_EQ(report.errors.size(), 1u);
    EXPECT_NE(report.errors[0].message.find("lies inside the package folder"), std::string::npos)
        << report.errors[0].message;
    EXPECT_TRUE(compiler.compiled().empty());
    EXPECT_EQ(test::snapshot(package, test::Times::compared), before);
}

// A compiler that cannot run is the installation's fault: nothing is compiled, and what it said
// reaches the caller whole.
class UnreadyCompiler final : public compiler::Compiler {
public:
    unsigned jobs() const override { return 1; }
    void check_ready() const override { throw host::Error("Node.js (`node`) is needed"); }
    compiler::CompileResult compile(const fs::path&, const compiler::CompileStop&) override {
        ++compiles;
        return {true, {}, {}, {}};
    }
    fs::path program() const override { return "unready"; }
    int compiles = 0;
};

TEST(PackageCheck, ACompilerThatCannotRunStopsItBeforeAnyCompile) {
    TempDir temp;
    const fs::path package = clock_package(temp);
    UnreadyCompiler compiler;

    try {
        check_package(package, compiler);
        FAIL() << "the check went on";
    } catch (const host::Error& error) {
        EXPECT_STREQ(error.what(), "Node.js (`node`) is needed");
    }
    EXPECT_EQ(compiler.compiles, 0);
}

// The carried compiler, as the cache keys its compiles (by the name it embeds, not the path it is
// given), with the in-process compiler's compiles behind it, counted.
class CarriedFake final : public compiler::Compiler {
public:
    explicit CarriedFake(fs::path program) : program_(std::move(program)) {}
    unsigned jobs() const override { return 2; }
    compiler::CompileResult compile(const fs::path& source,
                                    const compiler::CompileStop& stop) override {
        return fake_.compile(source, stop);
    }
    fs::path program() const override { return program_; }
    bool carried() const override { return true; }
    std::vector<fs::path> compiled() const { return fake_.compiled(); }

private:
    test::FakeCompiler fake_{2};
    fs::path program_;
};

class SharedCache : public ::testing::Test {
public:
    void SetUp() override {
        write_file(program_, "a build");
        // Sources that share a name, a float literal in the initialiser (the module of literals
        // is compiled too), and manifest values the module is made of.
        write_file(package_ / "__init__.py", "from . import app\nRATIO = 0.72\n");
        write_file(package_ / "app.py", "X = 1.5\n");
        write_file(package_ / "lib" / "app.py", "Y = 2\n");
        write_file(package_ / "lib" / "__init__.py", "from . import app\n");
        write_file(package_ / "manifest.yml", std::string(test::clock_manifest) + "  ratio: 9.5\n");
        fs::create_directories(temp_ / "saved");
    }

    // A run of its own on the one cache: what its compiler was asked to compile.
    std::vector<fs::path> bundled() {
        CarriedFake inner(program_);
        cache::CachedCompiler compiler(inner, cache::open_cache(place_, package_));
        const Inspection inspection = inspect_package(package_);
        const fs::path archive = temp_ / "saved" / "clock.kpa";
        fs::remove(archive);
        test::ScriptedFrontend frontend({temp_ / "events.jsonl", package_, archive});
        const Outcome outcome =
            build_bundle(frontend, inspection.plan, *inspection.manifest, compiler);
        EXPECT_EQ(outcome.end, RunEnd::bundled) << outcome.detail;
        return inner.compiled();
    }

    std::vector<fs::path> checked() {
        CarriedFake inner(program_);
        cache::CachedCompiler compiler(inner, cache::open_cache(place_, package_));
        const CheckReport report = check_package(package_, compiler);
        EXPECT_TRUE(report.errors.empty()) << report.errors.front().message;
        EXPECT_EQ(compiler.notice(), "");
        return inner.compiled();
    }

protected:
    std::vector<fs::path> entries() const {
        std::vector<fs::path> found;
        for (const fs::directory_entry& entry : fs::directory_iterator(cache_)) {
            found.push_back(entry.path());
        }
        return found;
    }

    TempDir temp_;
    const fs::path program_ = temp_ / "compiler" / "mpy-cross";
    const fs::path package_ = temp_ / "clock";
    const fs::path cache_ = temp_ / "cache";
    const cache::CachePlace place_{cache_, "here", 1 << 20, {}};
};

// The check compiles exactly what the bundle compiles (the initialiser with the run's import line,
// the manifest module, the module of float literals), so that each finds all of it kept by the
// other.
TEST_F(SharedCache, ABundleThenACheckCompileNothingTheSecondTime) {
    using Step = std::vector<fs::path> (SharedCache::*)();
    for (const auto& [first, second] :
         {std::pair<Step, Step>{&SharedCache::bundled, &SharedCache::checked},
          std::pair<Step, Step>{&SharedCache::checked, &SharedCache::bundled}}) {
        fs::remove_all(cache_);
        // Four sources, the manifest module and the module of literals.
        EXPECT_EQ((this->*first)().size(), 6u);
        EXPECT_EQ(entries().size(), 6u);
        EXPECT_EQ((this->*second)(), std::vector<fs::path>{});
    }
}

// Every source kept but the module of literals (trimmed away, or found corrupt): it is compiled
// alone after the sources, and the check and the bundle still end.
TEST_F(SharedCache, TheModuleOfLiteralsAloneMissing) {
    for (const auto step : {&SharedCache::checked, &SharedCache::bundled}) {
        fs::remove_all(cache_);
        (this->*step)();
        for (const fs::path& entry : entries()) {
            if (read_file(entry).find("0.72") != std::string::npos &&
                read_file(entry).find("1.5") != std::string::npos) {
                fs::remove(entry);
            }
        }
        ASSERT_EQ(entries().size(), 5u);
        const std::vector<fs::path> compiled = (this->*step)();
        ASSERT_EQ(compiled.size(), 1u);
        EXPECT_EQ(compiled[0].filename(), "literals.py");
    }
}

#ifndef _WIN32
// A source swapped after the inspection for what it did not report: the check reads its copy as a
// run reads the source, through the package folder's handle, so it neither follows the link nor
// waits on the pipe, and says it cannot read the source.
TEST(PackageCheck, ReadsEachSourceAsTheInspectionFoundIt) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& package, const fs::path& victim)> swap;
        const char* source;  // the one that cannot be read
        const char* reason;
    };
    const Case cases[] = {
        {"a source swapped for a link",
         [](const fs::path& package, const fs::path& victim) {
             fs::remove(package / "app.py");
             fs::create_symlink(victim / "app.py", package / "app.py");
         },
         "app.py", "is a link"},
        {"a source swapped for a pipe",
         [](const fs::path& package, const fs::path&) {
             fs::remove(package / "app.py");
             ASSERT_EQ(::mkfifo((package / "app.py").c_str(), 0600), 0);
         },
         "app.py", "not a regular file"},
        {"a folder swapped for a link",
         [](const fs::path& package, const fs::path& victim) {
             fs::remove_all(package / "lib");
             fs::create_directory_symlink(victim, package / "lib");
         },
         "lib/util.py", "is a link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir temp;
        const fs::path package = temp / "clock";
        const fs::path victim = temp / "victim";
        write_file(package / "__init__.py", "X = 1\n");
        write_file(package / "app.py", "Y = 2\n");
        write_file(package / "lib" / "util.py", "Z = 3\n");
        write_file(package / "manifest.yml", test::clock_manifest);
        write_file(victim / "app.py", "Y = 2\n");
        write_file(victim / "util.py", "Z = 3\n");
        const Inspection inspection = inspect_package(package);
        ASSERT_TRUE(inspection.errors.empty());
        c.swap(package, victim);

        test::FakeCompiler compiler;
        const CheckReport report = check_inspected_package(inspection, compiler);

        ASSERT_EQ(report.errors.size(), 1U);
        EXPECT_EQ(report.errors[0].path, c.source);
        EXPECT_TRUE(report.errors[0].message.starts_with("Cannot read it: "))
            << report.errors[0].message;
        EXPECT_NE(report.errors[0].message.find(c.reason), std::string::npos)
            << report.errors[0].message;
    }
}
#endif

}  // namespace
}  // namespace kpa::bundle
