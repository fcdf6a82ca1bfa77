/*
 * Checks the locator's pure functions with made-up hosts and folders, so that the rows of every
 * system run on one machine. The compiler table and the search list are compared as plain paths,
 * while the base path cases build small folder trees in a temporary directory because
 * find_base_path looks at the disk. One test outside Windows ties the host's names to what uname
 * prints, since the table depends on that spelling.
 */
#include "compiler/mpy_cross_locator.h"

#include <gtest/gtest.h>

#include "host/error.h"
#include "support/test_support.h"

namespace kpa::test {
namespace {

namespace fs = std::filesystem;
using compiler::find_base_path;
using compiler::mpy_cross_executable_for;

TEST(MpyCrossLocator, CompilerTableRowByRow) {
    const fs::path base = "/opt/kpa base";
    struct Row {
        host::HostIdentity host;
        std::string expected;  // file name in base/mpy-cross, or the failure's text
        bool fails;
    };
    // The rows mix upper and lower case to hold the table to its case-blind comparison, and
    // include near misses: aarch64_be does not contain "arm" and is not equal to aarch64, so it
    // must fail.
    const std::vector<Row> rows = {
        {{"windows", "AMD64"}, "mpy-cross-win.exe", false},
        {{"windows", "arm64"}, "mpy-cross-win.exe", false},
        {{"Windows", "x86"}, "mpy-cross-win.exe", false},
        {{"Darwin", "x86_64"}, "mpy-cross-mac-intel", false},
        {{"darwin", "arm64"}, "mpy-cross-mac-arm", false},
        {{"Darwin", "ARM64"}, "mpy-cross-mac-arm", false},
        {{"Darwin", "x86_64h"}, "Unsupported Mac architecture", true},
        {{"Darwin", "arm"}, "Unsupported Mac architecture", true},
        {{"Darwin", "i386"}, "Unsupported Mac architecture", true},
        {{"Linux", "x86_64"}, "mpy-cross-linux-x86_64", false},
        {{"Linux", "armv7l"}, "mpy-cross-linux-arm", false},
        {{"linux", "ARMv6l"}, "mpy-cross-linux-arm", false},
        {{"linux", "aarch64"}, "mpy-cross-linux-arm", false},
        {{"linux", "arm64"}, "mpy-cross-linux-arm", false},
        {{"linux", "armv7l"}, "mpy-cross-linux-arm", false},
        {{"linux", "x86_64"}, "mpy-cross-linux-x86_64", false},
        {{"Linux", "AArch64"}, "mpy-cross-linux-arm", false},
        {{"Linux", "aarch64_be"}, "Unsupported Linux architecture", true},
        {{"Linux", "i686"}, "Unsupported Linux architecture", true},
        {{"Linux", "amd64"}, "Unsupported Linux architecture", true},
        {{"FreeBSD", "amd64"}, "Unsupported operating system", true},
        // What Qt calls the Windows kernel is not the name the table knows.
        {{"winnt", "x86_64"}, "Unsupported operating system", true},
        {{"", ""}, "Unsupported operating system", true},
    };
    for (const Row& row : rows) {
        // Names the row in a failure's output, as the loop's assertions share the same lines for
        // every row.
        SCOPED_TRACE(row.host.system + " / " + row.host.machine);
        if (row.fails) {
            try {
                mpy_cross_executable_for(row.host, base);
                // Reached only when the call returned. Without it a row that should fail but gives
                // a path would pass unnoticed.
                ADD_FAILURE() << "no error";
            } catch (const host::Error& error) {
                // The whole text is compared, which also tells the three errors apart: a Mac with
                // an unknown machine must not report an unsupported operating system.
                EXPECT_STREQ(error.what(), row.expected.c_str());
            }
        } else {
            EXPECT_EQ(mpy_cross_executable_for(row.host, base), base / "mpy-cross" / row.expected);
        }
    }
}

#ifndef _WIN32
TEST(MpyCrossLocator, HostNamesAreUnames) {
    const host::HostIdentity host = host::current_host();
    // uname ends its output with a line break, so one is added to the host's name before the two
    // are compared.
    EXPECT_EQ(host.system + "\n", run_process("uname", {"-s"}).out);
    EXPECT_EQ(host.machine + "\n", run_process("uname", {"-m"}).out);
}
#endif

TEST(MpyCrossLocator, BasePathIsTheInstalledResourceFolderElseTheWorkingFolder) {
    TempDir dir;
    struct Case {
        std::string name;
        std::string system;
        std::string executable_dir;        // below dir; empty for an unknown location
        std::vector<std::string> folders;  // created below dir
        std::string expected;              // below dir; empty for the working folder
    };
    // Besides the installed layouts, the cases cover folders that must not win: a share folder
    // without kpa-bundler, a kpa-bundler without mpy-cross, and a share tree on Windows, where
    // only the executable's own folder counts.
    const std::vector<Case> cases = {
        {"linux installed",
         "Linux",
         "usr/bin",
         {"usr/share/kpa-bundler/mpy-cross"},
         "usr/share/kpa-bundler"},
        {"linux build tree", "Linux", "build/bin", {"build/share"}, ""},
        {"linux resource folder without builds", "Linux", "usr/bin", {"usr/share/kpa-bundler"}, ""},
        {"linux unknown executable", "Linux", "", {"share/kpa-bundler/mpy-cross"}, ""},
        {"mac app bundle",
         "Darwin",
         "K.app/Contents/MacOS",
         {"K.app/Contents/Resources/mpy-cross"},
         "K.app/Contents/Resources"},
        {"mac plain install",
         "Darwin",
         "local/bin",
         {"local/share/kpa-bundler/mpy-cross"},
         "local/share/kpa-bundler"},
        {"windows installed", "windows", "KPA Bundler", {"KPA Bundler/mpy-cross"}, "KPA Bundler"},
        {"windows ignores share", "windows", "w/bin", {"w/share/kpa-bundler/mpy-cross"}, ""},
    };
    // The space and the non-ASCII letter check that the fallback path comes back unchanged.
    const fs::path working = dir / "cwd ü";
    fs::create_directories(working);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own root, so folders made for one cannot be found by another.
        const fs::path root = dir / c.name;
        for (const std::string& folder : c.folders) {
            fs::create_directories(root / folder);
        }
        // The folder is only named here, not created. In the installed Linux case usr/bin does not
        // exist, and the lookup still has to reach usr/share through it.
        const fs::path executable_dir =
            c.executable_dir.empty() ? fs::path() : root / c.executable_dir;
        const fs::path expected = c.expected.empty() ? working : root / c.expected;
        EXPECT_EQ(find_base_path(c.system, executable_dir, working), expected);
    }
}

// What a missing compiler's message names: every folder find_base_path tried, in its order.
TEST(MpyCrossLocator, SearchFoldersFollowTheLookupOrder) {
    // The relative working folder "." is expected as cwd/./mpy-cross, because making a path
    // absolute does not remove the dot.
    const fs::path cwd = fs::current_path();
    EXPECT_EQ(
        compiler::compiler_search_folders("Linux", "/opt/kpa/bin", "."),
        (std::vector<fs::path>{"/opt/kpa/share/kpa-bundler/mpy-cross", cwd / "." / "mpy-cross"}));
    // Both Mac layouts are listed, the bundle's Resources first. The parent of MacOS is Contents,
    // so the plain install's share folder also falls inside the bundle here.
    EXPECT_EQ(
        compiler::compiler_search_folders("Darwin", "/A.app/Contents/MacOS", "/w"),
        (std::vector<fs::path>{"/A.app/Contents/Resources/mpy-cross",
                               "/A.app/Contents/share/kpa-bundler/mpy-cross", "/w/mpy-cross"}));
    EXPECT_EQ(compiler::compiler_search_folders("windows", "/k", "/w"),
              (std::vector<fs::path>{"/k/mpy-cross", "/w/mpy-cross"}));
    // With the executable's folder unknown, the working folder is the only one left to name.
    EXPECT_EQ(compiler::compiler_search_folders("Linux", {}, "/w"),
              (std::vector<fs::path>{"/w/mpy-cross"}));
}

TEST(MpyCrossLocator, WorkingFolderIsMadeAbsolute) {
    // The folder rel need not exist: the path is made absolute without a check on disk.
    EXPECT_EQ(find_base_path("Linux", {}, "rel"), fs::current_path() / "rel");
}

}  // namespace
}  // namespace kpa::test
