/*
 * Checks the text generated from a manifest tree and the changes made to a package folder around
 * it. The formatting tests compare whole module texts, since the order of lines and their breaks
 * are part of the result. The folder tests follow the tool's cycle: `convert_yml_to_py` writes the
 * module, `manifest_import_init` puts the import line on top of the initialiser, and
 * `cleanup_manifest_files` takes both away again. They compare file bytes or folder snapshots
 * taken before and after, so an unwanted side effect fails them too. The tests share no state;
 * those that touch files work in a temporary folder of their own.
 */
#include "manifest/manifest_module.h"

#include <gtest/gtest.h>

#include <chrono>

#include "host/paths.h"
#include "manifest/manifest_value_test_util.h"
#include "support/failure_of.h"
#include "support/file_size_limit.h"
#include "support/test_support.h"

namespace kpa::manifest {
namespace {

namespace fs = std::filesystem;
using namespace value_builders;
using test::failure_of;
using test::snapshot;

// The tree shared by the formatting, failure and cleanup tests. It fills all three sections, and
// its version is a text, so the module must show '1.2.0' in quotes while 3 and 30 stand bare.
ManifestValue clock_manifest() {
    return mapping({
        {text("application"), mapping({{text("name"), text("Clock")},
                                       {text("description"), text("A clock")},
                                       {text("version"), text("1.2.0")}})},
        {text("system_requirements"),
         mapping({{text("minimum_version"), integer("3")},
                  {text("compatible_devices"), sequence({text("a"), text("b")})}})},
        {text("attributes"), mapping({{text("refresh"), integer("30")}})},
    });
}

// The name holds a space, both quote marks and a non-ASCII letter, so code that splits, quotes or
// re-encodes paths wrongly fails in the tests that use it. The folder exists on return.
fs::path package_folder(const TempDir& dir) {
    const fs::path folder = dir / host::from_utf8("my app 'q\" ü");
    fs::create_directories(folder);
    return folder;
}

TEST(ManifestModule, ClockExampleGivesItsSixLinesWithTheHostsLineBreak) {
    EXPECT_EQ(line_break(false), "\n");
    EXPECT_EQ(line_break(true), "\r\n");
    EXPECT_EQ(line_break(), line_break(host::built_for_windows));

    // Kept without line breaks so that the same list serves both endings. The last line needs its
    // break as well: the expected text adds one after each entry.
    const std::string lines[] = {
        "NAME = 'Clock'",      "DESCRIPTION = 'A clock'",         "VERSION = '1.2.0'",
        "MINIMUM_VERSION = 3", "COMPATIBLE_DEVICES = ['a', 'b']", "REFRESH = 30"};
    for (const bool windows : {false, true}) {
        std::string expected;
        for (const std::string& line : lines) {
            expected += line + std::string(line_break(windows));
        }
        EXPECT_EQ(format_manifest_module(clock_manifest(), line_break(windows)), expected);

        TempDir dir;
        const fs::path path = package_folder(dir) / "manifest.py";
        // The old file is longer than the new module on purpose. A write that did not truncate
        // would leave a tail of `#` characters behind, and the comparison of the whole file would
        // catch it.
        write_file(path, "OLD = 'a longer module than the one that replaces it, by far'\n" +
                             std::string(200, '#'));
        convert_yml_to_py(path, clock_manifest(), line_break(windows));
        EXPECT_EQ(read_file(path), expected);
    }
}

// The sections stand in reverse order here to show that their place in the file does not matter.
// `version` is taken from application although system_requirements has one too. `Name` does not
// match `name`, so that field falls back to 'sys name'. A null description is present and gives
// None, while the two absent fields give no line. Attributes follow in their own order, and the
// repeated `version` key yields two lines.
TEST(ManifestModule, FieldsComeFromApplicationFirstThenAttributesInOrder) {
    const ManifestValue manifest = mapping({
        {text("attributes"), mapping({{text("version"), text("attr")},
                                      {text("straße"), integer("1")},
                                      {text("Mixed_Case"), boolean(true)},
                                      {text("\ufeffkeep"), integer("2")},
                                      {text("version"), real(2.0)}})},
        {text("system_requirements"), mapping({{text("version"), text("sys")},
                                               {text("name"), text("sys name")},
                                               {text("description"), null()}})},
        {text("application"),
         mapping({{text("version"), text("app")}, {text("Name"), text("not the name key")}})},
    });
    EXPECT_EQ(format_manifest_module(manifest, "\n"),
              "NAME = 'sys name'\n"
              "DESCRIPTION = None\n"
              "VERSION = 'app'\n"
              "VERSION = 'attr'\n"
              "STRASSE = 1\n"
              "MIXED_CASE = True\n"
              "\ufeffKEEP = 2\n"
              "VERSION = float('2.0')\n");
}

// An unusable root or section is treated like an absent one: the result is an empty text, not an
// error. Several cases hold a section or field name as a value or list item, which must not be
// taken for a key.
TEST(ManifestModule, SectionsThatAreMissingOrNotMappingsGiveNoLines) {
    for (const ManifestValue& manifest : {
             null(),
             sequence({text("application")}),
             mapping({}),
             mapping({{text("application"), null()},
                      {text("system_requirements"), sequence({text("name")})},
                      {text("attributes"), mapping({})}}),
             mapping({{text("application"), text("name")}, {text("attributes"), null()}}),
             mapping({{text("attributes"), sequence({text("a")})}}),
         }) {
        EXPECT_EQ(format_manifest_module(manifest, "\n"), "")
            << format_manifest_module(manifest, "\n");
    }
}

// Pins how other kinds of key are turned into text, upper-cased like the rest: true becomes TRUE
// and null becomes NULL. The formatter does not judge the names; `1 = 'x'` is written as it
// stands, and `review_manifest` is what reports such a key.
TEST(ManifestModule, AttributeKeysThatAreNotTextStandAsTheirOwnText) {
    const ManifestValue manifest =
        mapping({{text("attributes"), mapping({
                                          {integer("1"), text("x")},
                                          {boolean(true), text("y")},
                                          {null(), text("z")},
                                          {real(1.5), text("w")},
                                          {timestamp("2024-05-01"), text("v")},
                                      })}});
    EXPECT_EQ(format_manifest_module(manifest, "\n"),
              "1 = 'x'\nTRUE = 'y'\nNULL = 'z'\n1.5 = 'w'\n2024-05-01 = 'v'\n");
}

TEST(ManifestModule, UnwritablePathFailsNamingTheFile) {
    TempDir dir;
    const fs::path path = dir / "no such folder" / "manifest.py";
    // The parent folder is missing, so the file cannot be created. The message must carry the full
    // path, and no file may appear at it.
    const std::string message = failure_of([&] { convert_yml_to_py(path, clock_manifest()); });
    ASSERT_FALSE(message.empty()) << "no error";
    EXPECT_NE(message.find(host::to_utf8(path)), std::string::npos) << message;
    EXPECT_FALSE(fs::exists(path));
}

// `windows` picks the break of the inserted line and says nothing about the breaks inside
// `content`. `after_cleanup` differs from `content` just where the content already held the exact
// import line.
struct InitialiserCase {
    const char* what;
    std::string content;
    bool windows;
    std::string after_cleanup;
};

TEST(ManifestImportInit, LineGoesOnTopAndCleanupGivesTheRestBackByteForByte) {
    // A line is removed only when it is the import line from start to end. A leading space,
    // trailing spaces, a comment or a longer module name keep it. In the case of the interrupted
    // runs, copies ended by CR LF, by LF and by the end of the file go, leaving `x = 1`.
    const std::vector<InitialiserCase> cases = {
        {"empty initialiser", "", false, ""},
        {"plain", "import os\nx = 1\n", false, "import os\nx = 1\n"},
        {"CR LF, on Windows", "a = 1\r\nb = 2\r\n", true, "a = 1\r\nb = 2\r\n"},
        {"CR LF, elsewhere", "a = 1\r\nb = 2\r\n", false, "a = 1\r\nb = 2\r\n"},
        {"no final line break", "a = 1\nb = 2", false, "a = 1\nb = 2"},
        {"a module with a longer name survives",
         "from . import manifest_utils\nfrom . import manifests\n", false,
         "from . import manifest_utils\nfrom . import manifests\n"},
        {"lines that only look like it survive",
         " from . import manifest\nfrom . import manifest  \nfrom . import manifest # x\n"
         "from .  import manifest\n",
         false,
         " from . import manifest\nfrom . import manifest  \nfrom . import manifest # x\n"
         "from .  import manifest\n"},
        {"copies left by interrupted runs go too",
         "from . import manifest\r\nfrom . import manifest\nx = 1\nfrom . import manifest", true,
         "x = 1\n"},
        {"non-UTF-8 bytes", "# caf\xe9\n\xff\xfe\n", false, "# caf\xe9\n\xff\xfe\n"},
    };
    for (const InitialiserCase& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path folder = package_folder(dir);
        write_file(folder / "__init__.py", c.content);

        manifest_import_init(folder, line_break(c.windows));
        // The old content must follow the new line untouched. With CR LF content and an LF line
        // the file has mixed breaks, and that is accepted rather than normalised.
        EXPECT_EQ(read_file(folder / "__init__.py"),
                  std::string(import_line) + std::string(line_break(c.windows)) + c.content);

        // Cleanup is not told which break was used, so it has to recognise the line with either
        // one.
        cleanup_manifest_files(folder);
        EXPECT_EQ(read_file(folder / "__init__.py"), c.after_cleanup);
    }
}

TEST(ManifestImportInit, PackageWithoutAWritableInitialiserIsLeftAlone) {
    TempDir dir;
    const fs::path only_compiled = package_folder(dir);
    // The length is given because the third byte is zero; without it the string would end after
    // two bytes.
    write_file(only_compiled / "__init__.mpy", std::string("M\x06\x00\x1f", 4));
    const fs::path initialiser_is_a_folder = dir / "folder";
    fs::create_directories(initialiser_is_a_folder / "__init__.py");
    const fs::path missing_folder = dir / "absent";

    for (const fs::path& folder : {only_compiled, initialiser_is_a_folder, missing_folder}) {
        // The snapshot covers the whole temporary folder, so a newly created `__init__.py` or a
        // newly created `absent` folder would be noticed.
        const auto before = snapshot(dir.path());
        manifest_import_init(folder);
        EXPECT_EQ(snapshot(dir.path()), before) << host::to_utf8(folder);
    }
    cleanup_manifest_files(only_compiled);
    EXPECT_EQ(snapshot(only_compiled).size(), 1u);
}

#ifdef __linux__
TEST(ManifestImportInit, WriteCutShortLeavesTheInitialiserAsItWas) {
    TempDir dir;
    const fs::path folder = package_folder(dir);
    const std::string content = std::string(100, '#') + "\nx = 1\n";
    write_file(folder / "__init__.py", content);

    {
        // A file size limit just above the present size stands in for a full disk.
        const test::FileSizeLimit limit(content.size() + 10);
        // The content is 107 bytes and the limit 117. `from . import manifest` alone adds 22
        // characters, so the new text cannot fit, while the old one still can. The call must not
        // throw either, as nothing here catches it. The inner block ends the limit before the file
        // is read back.
        manifest_import_init(folder);
    }

    EXPECT_EQ(read_file(folder / "__init__.py"), content);
}
#endif

// Cleanup reaches the package's top level only: `sub/manifest.py` has the same name and must stay.
// Snapshots before and after show that converting and then cleaning up cancel out.
TEST(CleanupManifestFiles, DeletesTheGeneratedModuleAndLeavesFoldersAndOtherFiles) {
    TempDir dir;
    const fs::path folder = package_folder(dir);
    write_file(folder / "app.py", "import manifest\n");
    write_file(folder / "sub" / "manifest.py", "KEEP = 1\n");
    const auto before = snapshot(folder);

    convert_yml_to_py(folder / "manifest.py", clock_manifest());
    cleanup_manifest_files(folder);
    EXPECT_EQ(snapshot(folder), before);
    // Nothing to undo is not an error.
    cleanup_manifest_files(folder);
    EXPECT_EQ(snapshot(folder), before);

    // A folder of that name is the developer's, never the tool's.
    write_file(folder / "manifest.py" / "inner.txt", "x");
    cleanup_manifest_files(folder);
    EXPECT_EQ(read_file(folder / "manifest.py" / "inner.txt"), "x");
}

TEST(CleanupManifestFiles, InitialiserWithoutTheLineIsNotRewritten) {
    TempDir dir;
    const fs::path folder = package_folder(dir);
    write_file(folder / "__init__.py", "x = 1\n");
    // Moving the time back a year makes a rewrite visible even where the file system stores times
    // coarsely. A rewrite with equal content would otherwise go unnoticed.
    const auto long_ago =
        fs::last_write_time(folder / "__init__.py") - std::chrono::hours(24 * 365);
    fs::last_write_time(folder / "__init__.py", long_ago);

    cleanup_manifest_files(folder);
    EXPECT_EQ(fs::last_write_time(folder / "__init__.py"), long_ago);
}

// A folder stands where the initialiser should be, so reading it fails. `manifest_import_init`
// leaves the same situation alone without an error, but cleanup has to report it.
TEST(CleanupManifestFiles, UnreadableInitialiserFailsNamingTheFileAndTheReason) {
    TempDir dir;
    const fs::path folder = package_folder(dir);
    fs::create_directories(folder / "__init__.py");
    const std::string message = failure_of([&] { cleanup_manifest_files(folder); });
    ASSERT_FALSE(message.empty()) << "no error";
    EXPECT_NE(message.find(host::to_utf8(folder / "__init__.py") + ": "), std::string::npos)
        << message;
    // Demands more than the path, the colon and a word or two, so a message without a real reason
    // does not pass.
    EXPECT_GT(message.size(), host::to_utf8(folder / "__init__.py").size() + 20) << message;
}

}  // namespace
}  // namespace kpa::manifest
