#include "bundle/package_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "host/paths.h"
#include "support/test_support.h"

namespace kpa::bundle {
namespace {

namespace fs = std::filesystem;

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
    // Where the tool finds the built compiler, as a run started there does.
    fs::current_path(test::compiler_base());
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

        const CheckReport report = check_inspected_package(inspection, 1, false);

        ASSERT_EQ(report.errors.size(), 1U);
        EXPECT_EQ(report.errors[0].path, c.source);
        EXPECT_TRUE(report.errors[0].message.starts_with("Cannot read it: "))
            << report.errors[0].message;
        EXPECT_NE(report.errors[0].message.find(c.reason), std::string::npos)
            << report.errors[0].message;
    }
}

}  // namespace
}  // namespace kpa::bundle
