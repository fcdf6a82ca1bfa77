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
#include <string>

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
