// A whole build phase in this process: the inspection, then build_bundle with the scripted
// front-end and the in-process compiler, so that a test can act at an exact compile.

#include <filesystem>
#include <string>
#include <vector>

#include "bundle/build_bundle.h"
#include "bundle/package_review.h"
#include "driver/scripted_frontend.h"
#include "gtest/gtest.h"
#include "host/error.h"
#include "host/paths.h"
#include "support/fake_compiler.h"
#include "support/test_support.h"

namespace kpa::bundle {
namespace {

namespace fs = std::filesystem;

// A package folder swapped for a link mid-run: the hook runs at the 3rd compile, before that
// compile writes anything, and the run still comes to its end and tells it.
TEST(InProcessRun, AHookAtTheThirdCompileRunsThereAndTheRunEnds) {
    TempDir temp;
    const fs::path package = temp / "packages" / "clock";
    write_file(package / "__init__.py", "def start():\n    return 'tick'\n");
    write_file(package / "app.py", "X = 1\n");
    write_file(package / "lib" / "a.py", "A = 1\n");
    write_file(package / "lib" / "b.py", "B = 1\n");
    write_file(package / "manifest.yml", std::string(test::clock_manifest));
    const fs::path elsewhere = temp / "elsewhere";
    write_file(elsewhere / "a.py", "OTHER = 1\n");
    fs::create_directories(temp / "saved");

    Inspection inspection = inspect_package(package);
    ASSERT_FALSE(inspection.refusal);
    ASSERT_TRUE(inspection.manifest);
    test::ScriptedFrontend frontend({temp / "events.jsonl", package, temp / "saved" / "clock.kpa"});
    test::FakeCompiler compiler(1);
    std::vector<fs::path> begun_at_hook;
    compiler.at_compile(3, [&](const fs::path&) {
        begun_at_hook = compiler.compiled();
        fs::rename(package / "lib", temp / "lib moved");
        fs::create_directory_symlink(elsewhere, package / "lib");
    });

    const Outcome outcome = build_bundle(frontend, inspection.plan, *inspection.manifest, compiler);

    EXPECT_EQ(begun_at_hook.size(), 3u);
    EXPECT_GT(compiler.compiled().size(), 3u);
    EXPECT_NE(outcome.end, RunEnd::interrupted);
    // Told as a run's end is: a notice of success or of the failure.
    const std::string events = read_file(temp / "events.jsonl");
    EXPECT_TRUE(events.find("\"show_info\"") != std::string::npos ||
                events.find("\"show_error\"") != std::string::npos)
        << events;
}

// A file replaced by another between the inspection and the build (the manifest the module is
// made of, a resource, a source): the run reads only the files the inspection judged, so it
// fails naming the file, and writes no archive.
TEST(InProcessRun, AFileReplacedAfterTheInspectionIsNotRead) {
    for (const std::string name : {"manifest.yml", "icon.png", "app.py"}) {
        SCOPED_TRACE(name);
        TempDir temp;
        const fs::path package = temp / "packages" / "clock";
        write_file(package / "__init__.py", "X = 0\n");
        write_file(package / "app.py", "X = 1\n");
        write_file(package / "icon.png", "PNG");
        write_file(package / "manifest.yml", std::string(test::clock_manifest));
        fs::create_directories(temp / "saved");
        const Inspection inspection = inspect_package(package);
        ASSERT_FALSE(inspection.refusal);
        write_file(temp / "other", "SECRET = 'not judged'\n");
        fs::rename(temp / "other", package / name);

        test::ScriptedFrontend frontend(
            {temp / "events.jsonl", package, temp / "saved" / "clock.kpa"});
        test::FakeCompiler compiler(1);
        // Told by the build as a failed bundle, or thrown for the run to tell (a source's copy).
        std::string told;
        try {
            const Outcome outcome =
                build_bundle(frontend, inspection.plan, *inspection.manifest, compiler);
            EXPECT_NE(outcome.end, RunEnd::bundled);
            told = read_file(temp / "events.jsonl");
        } catch (const host::Error& error) {
            told = error.what();
        }

        EXPECT_FALSE(fs::exists(temp / "saved" / "clock.kpa"));
        EXPECT_NE(told.find(host::to_utf8(package / name) +
                            ": it was replaced by another file since the run began"),
                  std::string::npos)
            << told;
    }
}

}  // namespace
}  // namespace kpa::bundle
