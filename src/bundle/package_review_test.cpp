/*
 * Tests how a package folder is judged before anything in it changes. The folder tests build a
 * package in a temporary folder of their own, run the plan or the whole inspection on it, and
 * compare the result, flattened to plain rows or texts, with a full expected list, so that an
 * extra, missing or misplaced item fails too. The later tests are tables over functions that need
 * no folder: name faults, folder access and the display of bytes that are not UTF-8. The cases
 * lean on POSIX: FIFOs, links, permission bits, the effective user and file names of arbitrary
 * bytes.
 */
#include "bundle/package_review.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "bundle/bundle_plan.h"
#include "host/paths.h"
#include "manifest/manifest.h"
#include "manifest/utf8_text.h"
#include "support/test_support.h"

namespace kpa::bundle {
namespace {

namespace fs = std::filesystem;
using test::clock_manifest;

// The part of a plan entry that the listing test compares; work paths and identities depend on the
// temporary folder and are left out.
struct Shown {
    // The path in the archive, which begins with the package folder's name: app.py in clock
    // becomes clock/app.mpy.
    std::string name;
    // Relative to the package. Two entries can share one: manifest.yml gives both the generated
    // module and its own copy.
    std::string source;
    EntryAction action;
    // False for a file the rules leave out: it keeps its entry in the plan, so a test can see that
    // it was met.
    bool shipped;
};

// Keeps the plan's order, which is part of what the test compares.
std::vector<Shown> shown(const BundlePlan& plan) {
    std::vector<Shown> result;
    for (const PlanEntry& entry : plan.entries) {
        result.push_back({entry.name, entry.source, entry.action, entry.shipped});
    }
    return result;
}

// Comparing two vectors of Shown in EXPECT_EQ needs this; a field added to the struct must be
// added here too, or a difference in it goes unseen.
bool operator==(const Shown& a, const Shown& b) {
    return a.name == b.name && a.source == b.source && a.action == b.action &&
           a.shipped == b.shipped;
}

// GoogleTest finds this by its name and argument type, and a failed comparison then prints
// readable entries instead of raw bytes.
void PrintTo(const Shown& s, std::ostream* out) {
    *out << s.name << " <- " << s.source << " action " << static_cast<int>(s.action)
         << (s.shipped ? " shipped" : " left out");
}

// For as long as it lives, the process's effective user is nobody when it was root.
class AsNobody {
public:
    // Only the effective user changes. The real user stays root, which is what lets the destructor
    // switch back. Started as any other user, the guard does nothing.
    AsNobody() : switched_(::geteuid() == 0) {
        if (switched_) {
            EXPECT_EQ(::seteuid(65534), 0);
        }
    }
    // A copy's destructor would make the process root again while the first guard still lives.
    AsNobody(const AsNobody&) = delete;
    AsNobody& operator=(const AsNobody&) = delete;
    ~AsNobody() {
        if (switched_) {
            EXPECT_EQ(::seteuid(0), 0);
        }
    }

private:
    // Whether the constructor switched. The destructor cannot ask geteuid() instead, since by then
    // it no longer answers 0.
    bool switched_;
};

// Flattens each problem to "path: message" in the order given. Severity, line and column are
// dropped, so a test that cares about them reads the problem itself.
std::vector<std::string> messages(const std::vector<Problem>& problems) {
    std::vector<std::string> result;
    for (const Problem& problem : problems) {
        result.push_back(problem.path + ": " + problem.message);
    }
    return result;
}

// The byte order of the work folder's names, a folder's files before its subfolders; each
// source as its .mpy, a package's own x.mpy beside x.py left out, the generated module added,
// the rules marking what ships.
TEST(BundlePlan, ListsEveryWorkFileInArchiveOrderWithWhatBecomesOfIt) {
    const TempDir temp;
    const fs::path package = temp / "clock";
    // The exclusion wins over the inclusion of the folder around it: lib ships, lib/tests does
    // not. manifest.yml ships although the include list does not name it.
    write_file(package / "manifest.yml", std::string(clock_manifest) +
                                             "files:\n  include: [__init__.py, app.py, lib]\n"
                                             "  exclude: [lib/tests]\n");
    write_file(package / "__init__.py", "");
    write_file(package / "app.py", "x = 1\n");
    write_file(package / "app.mpy", "the package's own build");
    write_file(package / "Zebra.txt", "");
    write_file(package / "icon.png", "png");
    write_file(package / "lib" / "b.py", "");
    write_file(package / "lib" / "a.txt", "");
    // Not valid Python, and still no error is expected: the inspection compiles nothing.
    write_file(package / "lib" / "tests" / "test_b.py", "syntax error (");
    write_file(package / "lib" / "sub" / "c.py", "");

    const Inspection inspection = inspect_package(package);
    EXPECT_TRUE(inspection.errors.empty());
    const BundlePlan& plan = inspection.plan;
    using enum EntryAction;
    // Byte order puts Z (0x5A) before _ (0x5F) before the small letters, so Zebra.txt comes first.
    // manifest.mpy precedes manifest.yml because the names made for the archive are ordered, not
    // the sources. lib follows every file of the top folder, and lib/sub follows lib's own files.
    EXPECT_EQ(shown(plan),
              (std::vector<Shown>{
                  {"clock/Zebra.txt", "Zebra.txt", copied, false},
                  {"clock/__init__.mpy", "__init__.py", compiled, true},
                  {"clock/app.mpy", "app.py", compiled, true},
                  {"clock/icon.png", "icon.png", copied, false},
                  {"clock/manifest.mpy", "manifest.yml", generated, true},
                  {"clock/manifest.yml", "manifest.yml", copied, true},
                  {"clock/lib/a.txt", "lib/a.txt", copied, true},
                  {"clock/lib/b.mpy", "lib/b.py", compiled, true},
                  {"clock/lib/sub/c.mpy", "lib/sub/c.py", compiled, true},
                  {"clock/lib/tests/test_b.mpy", "lib/tests/test_b.py", compiled, false},
              }));
    // The work path is the archive path with temp_mpy inside the package in place of the leading
    // clock: entries 2 and 8 are app.py and lib/sub/c.py.
    EXPECT_EQ(plan.entries[2].work_path, package / "temp_mpy" / "app.mpy");
    EXPECT_EQ(plan.entries[8].work_path, package / "temp_mpy" / "lib" / "sub" / "c.mpy");
    // Only what ships is compiled: the excluded test source is not.
    EXPECT_EQ(plan.compiler_outputs(),
              (std::vector<fs::path>{package / "__init__.mpy", package / "app.mpy",
                                     package / "manifest.mpy", package / "lib" / "b.mpy",
                                     package / "lib" / "sub" / "c.mpy"}));
    EXPECT_TRUE(plan.problems.empty());
}

TEST(BundlePlan, LeavesOutTheRunsOwnFilesAndTakesThePackagesManifestPyAsTheModule) {
    const TempDir temp;
    const fs::path package = temp / "clock";
    // There is no manifest.yml here, so the one manifest entry expected can only come from this
    // file.
    write_file(package / "manifest.py", "mine");
    write_file(package / ".kpa-bundler-journal", "");
    // The journal's name is special only at the top of the package; in a subfolder it is a file
    // like any other and is listed.
    write_file(package / "lib" / ".kpa-bundler-journal", "");
    // An empty manifest carries no rules.
    const BundlePlan plan = plan_bundle(package, manifest::ManifestValue{});
    std::vector<std::string> names;
    for (const PlanEntry& entry : plan.entries) {
        names.push_back(entry.name);
    }
    EXPECT_EQ(names,
              (std::vector<std::string>{"clock/manifest.mpy", "clock/lib/.kpa-bundler-journal"}));
    // Generated rather than compiled, even though a manifest.py stands in the package.
    EXPECT_EQ(plan.entries[0].action, EntryAction::generated);
}

// The walk's facts first, then every file that ships opened at once: a file that cannot be opened
// is still told where the walk met it, among the names that cannot travel.
TEST(BundlePlan, OpensEveryFileThatShipsOnceAndTellsWhatCannotBeReadInWalkOrder) {
    const TempDir temp;
    const fs::path package = temp / "clock";
    // The byte 0xFF occurs nowhere in valid UTF-8, so this name cannot be an archive entry's.
    write_file(package / "b\xff.txt", "");
    write_file(package / "locked.txt", "secret");
    write_file(package / "open.txt", "open");
    // The target is relative and so is resolved from the link's own folder: the link stays inside
    // the package and leads to open.txt.
    fs::create_symlink("open.txt", package / "link.txt");
    write_file(package / "sub" / "c\xff.txt", "");
    write_file(package / "sub" / "locked.py", "X = 1\n");
    write_file(package / "sub" / "open.py", "Y = 2\n");
    // With no permission bits even the owner is refused, so the test holds both for an ordinary
    // user and for root acting as nobody.
    fs::permissions(package / "locked.txt", fs::perms::none);
    fs::permissions(package / "sub" / "locked.py", fs::perms::none);

    // The files are read several at once, so the two maps that the callback fills are written
    // under this lock.
    std::mutex lock;
    std::map<std::string, std::string> read;
    std::map<std::string, std::size_t> indices;
    const auto reader = [&](const PlanEntry& entry, std::size_t index, std::FILE* file) {
        // Larger than any file of this test, so one read takes the whole content. The buffer and
        // the file belong to this call alone and need no lock.
        char bytes[64] = {};
        const std::size_t count = std::fread(bytes, 1, sizeof bytes, file);
        const std::lock_guard hold(lock);
        // emplace() refuses a key it already holds, so a source handed over twice fails here.
        EXPECT_TRUE(read.emplace(entry.source, std::string(bytes, count)).second) << entry.source;
        indices[entry.source] = index;
    };
    // Declared outside the block so that the guard covers the planning alone and the plan outlives
    // it.
    BundlePlan plan;
    {
        // Root reads any file: the plan is then made as nobody, who is refused like any user.
        const AsNobody nobody;
        plan = plan_bundle(package, manifest::ManifestValue{}, ManifestModule::generated, reader);
    }
    const std::string not_utf8 =
        ": The name is not UTF-8: an archive entry's name must be, for "
        "a device to find the file; rename it";
    // The bad names are known from the walk and the locked files only from the opening after it,
    // yet they come out interleaved, the top folder's before those of sub.
    EXPECT_EQ(messages(plan.problems),
              (std::vector<std::string>{
                  "b\\xFF.txt" + not_utf8,
                  "locked.txt: The archive cannot take it: Permission denied",
                  "sub/c\\xFF.txt" + not_utf8,
                  "sub/locked.py: The archive cannot take it: Permission denied",
              }));
    // The link is read through to its target and so gives the same text as open.txt; the locked
    // files never reach the callback.
    EXPECT_EQ(read, (std::map<std::string, std::string>{
                        {"link.txt", "open"}, {"open.txt", "open"}, {"sub/open.py", "Y = 2\n"}}));
    // The index handed to the callback is the entry's place in the finished plan, so a caller can
    // match what it read to its entry.
    for (const auto& [source, index] : indices) {
        EXPECT_EQ(plan.entries.at(index).source, source);
    }
}

// What the archive could not take, and names a device could not find, are errors of the
// inspection before anything changes; the same files left out by the rules are not.
TEST(Inspection, ReportsWhatTheArchiveCannotTakeOnlyWhereItShips) {
    // One thing put into the package's res folder, and the problems expected when res ships and
    // when the rules leave it out.
    struct Row {
        const char* name;
        void (*make)(const fs::path& package);
        std::vector<std::string> errors;
        std::vector<std::string> errors_when_excluded;
    };
    const std::vector<Row> rows = {
        {"fifo",
         [](const fs::path& p) { ASSERT_EQ(::mkfifo((p / "res" / "feed").c_str(), 0600), 0); },
         {"res/feed: The archive cannot take it: a FIFO, not a file"},
         {}},
        {"dangling link",
         [](const fs::path& p) { fs::create_symlink("gone", p / "res" / "x.txt"); },
         {"res/x.txt: The archive cannot take it: a link that leads nowhere"},
         {}},
        {"device",
         [](const fs::path& p) { fs::create_symlink("/dev/zero", p / "res" / "z.py"); },
         {"res/z.py: The archive cannot take it: a device, not a file"},
         {}},
        // A name is refused whatever the rules say: they are matched as texts.
        {"file name not UTF-8",
         [](const fs::path& p) { write_file(p / "res" / "caf\xe9.txt", ""); },
         {"res/caf\\xE9.txt: The name is not UTF-8: an archive entry's name must be, for a device "
          "to find the file; rename it"},
         {"res/caf\\xE9.txt: The name is not UTF-8: an archive entry's name must be, for a device "
          "to find the file; rename it"}},
        {"folder name not UTF-8",
         [](const fs::path& p) { write_file(p / "res" / "d\xff" / "a.txt", ""); },
         {"res/d\\xFF: The folder's name is not UTF-8: an archive entry's name must be, for a "
          "device to find the file; rename it"},
         {"res/d\\xFF: The folder's name is not UTF-8: an archive entry's name must be, for a "
          "device to find the file; rename it"}},
    };
    // Each row runs twice in a fresh package: without a files section everything ships, and with
    // only __init__.py included nothing in res does.
    for (const Row& row : rows) {
        for (const bool excluded : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (excluded ? ", excluded" : ""));
            const TempDir temp;
            const fs::path package = temp / "clock";
            write_file(package / "__init__.py", "");
            write_file(package / "manifest.yml",
                       std::string(clock_manifest) +
                           (excluded ? "files:\n  include: [__init__.py]\n" : ""));
            // Made before the row's own step, since neither mkfifo nor the creation of a link
            // makes the folder around it.
            fs::create_directories(package / "res");
            row.make(package);
            const Inspection inspection = inspect_package(package);
            EXPECT_EQ(messages(inspection.errors),
                      excluded ? row.errors_when_excluded : row.errors);
            // A refusal is there exactly when there is an error, so the run and `check` cannot
            // disagree on whether the bundle may go on.
            EXPECT_EQ(inspection.refusal.has_value(), !inspection.errors.empty());
        }
    }
}

TEST(Inspection, GivesTheRunTheOutcomeOfTheFirstErrorAndCheckEveryOne) {
    const TempDir temp;
    const fs::path package = temp / "clock";
    // Only the name is given, which leaves four required fields missing on top of the initialiser.
    write_file(package / "manifest.yml", "application:\n  name: Clock\n");
    const Inspection inspection = inspect_package(package);
    EXPECT_EQ(messages(inspection.errors),
              (std::vector<std::string>{
                  "__init__.py: Missing required file __init__.py",
                  "manifest.yml: Missing required field: description",
                  "manifest.yml: Missing required field: version",
                  "manifest.yml: Missing required field: minimum_version",
                  "manifest.yml: Missing required field: compatible_devices",
              }));
    // An ASSERT, because the optional is dereferenced right after it.
    ASSERT_TRUE(inspection.refusal);
    EXPECT_EQ(inspection.refusal->end, RunEnd::missing_initialiser);

    // With the initialiser in place the first error is a manifest field, and the way the run ends
    // changes with it.
    write_file(package / "__init__.py", "");
    const Inspection fields = inspect_package(package);
    ASSERT_TRUE(fields.refusal);
    EXPECT_EQ(fields.refusal->end, RunEnd::manifest_invalid);
    // Compared with what the validator itself says, not with a text written out here, so the
    // wording can change in one place.
    EXPECT_EQ(fields.refusal->detail, manifest::validate_manifest(*fields.manifest).second);
}

TEST(Inspection, TakesTheLineAndColumnOfAnUnreadableManifestAsNumbers) {
    const TempDir temp;
    const fs::path package = temp / "clock";
    write_file(package / "__init__.py", "");
    // The list opened by the bracket is never closed, so the parser gives up partway and has a
    // line and a column to report.
    write_file(package / "manifest.yml", "application:\n  name: [Clock\n  bad: : :\n");
    const Inspection inspection = inspect_package(package);
    ASSERT_EQ(inspection.errors.size(), 1U);
    const Problem& problem = inspection.errors.front();
    EXPECT_EQ(problem.path, "manifest.yml");
    // Both optionals are dereferenced below, so the test stops here when either is empty.
    ASSERT_TRUE(problem.line && problem.column);
    ASSERT_TRUE(inspection.refusal);
    // The loader's text holds the same numbers; the problem names neither file nor place again.
    EXPECT_NE(inspection.refusal->detail.find("line " + std::to_string(*problem.line) +
                                              ", column " + std::to_string(*problem.column)),
              std::string::npos)
        << inspection.refusal->detail;
    EXPECT_TRUE(problem.message.starts_with("did not find expected")) << problem.message;
    EXPECT_EQ(inspection.refusal->end, RunEnd::manifest_unreadable);
}

TEST(Inspection, NamesAPackageFolderWhoseOwnNameIsNotUtf8ButNotItsParents) {
    const TempDir temp;
    // The package folder's own name begins every entry's name and must be UTF-8. A parent's name
    // never enters the archive, so the second pair passes.
    for (const auto& [parent, name, refused] :
         {std::tuple{"ok", "caf\xe9", true}, std::tuple{"p\xe9re", "clock", false}}) {
        const fs::path package = temp / parent / name;
        write_file(package / "__init__.py", "");
        write_file(package / "manifest.yml", clock_manifest);
        const Inspection inspection = inspect_package(package);
        EXPECT_EQ(!inspection.errors.empty(), refused)
            << testing::PrintToString(messages(inspection.errors));
        if (refused) {
            // The message shows the byte 0xE9 as the four characters \xE9, in quotes, so that it
            // stays printable.
            EXPECT_NE(inspection.errors.front().message.find("\"caf\\xE9\""), std::string::npos);
        }
    }
}

// Each component of an entry name as Windows and its unpackers read it.
TEST(Inspection, FindsTheNamesThatDoNotTravel) {
    struct Row {
        std::string name;
        std::vector<std::string> errors;    // the reasons that stop the bundle
        std::vector<std::string> warnings;  // those that let it go on
    };
    // Left open on purpose: each row adds the device name as the file spells it, NUL or Com7, and
    // closes the bracket.
    const std::string device = "is reserved on Windows for a device (";
    const std::string trailing = "ends in a dot or a space, which Windows drops from a name";
    // The first rows are near misses: com0, com10 and a bare lpt are not devices, and auxiliary
    // only begins like one. The device name is what stands before the first dot, without trailing
    // spaces: NUL.tar.gz gives NUL, "con .txt" gives con, and .con gives nothing. U+0085 takes two
    // bytes, C2 85, and is shown as one character. Forbidden characters are listed in a fixed
    // order, not the name's: what?<now>* gives < > ? *. One name can have several faults, as prn.:
    // does.
    const std::vector<Row> rows = {
        {"app.py", {}, {}},
        {"auxiliary.py", {}, {}},
        {"com0", {}, {}},
        {"com10.txt", {}, {}},
        {"lpt", {}, {}},
        {".con", {}, {}},
        {"Zebra.txt", {}, {}},
        {"Uhr \xe2\x80\x93 \xc3\xbc.txt", {}, {}},
        {"back\\..\\..\\evil.txt",
         {"holds a backslash, which unpackers on Windows read as a folder separator"},
         {}},
        {"bell\x07.txt", {"holds a control character (\\x07)"}, {}},
        {"esc\x1b[2J", {"holds a control character (\\x1B)"}, {}},
        {"del\x7f", {"holds a control character (\\x7F)"}, {}},
        {"next\xc2\x85line", {"holds a control character (\\u0085)"}, {}},
        {"aux", {}, {device + "aux), whatever the extension"}},
        {"aux.py", {}, {device + "aux), whatever the extension"}},
        {"NUL.tar.gz", {}, {device + "NUL), whatever the extension"}},
        {"Com7", {}, {device + "Com7), whatever the extension"}},
        {"lpt9.txt", {}, {device + "lpt9), whatever the extension"}},
        {"com\xc2\xb9", {}, {device + "com\xc2\xb9), whatever the extension"}},
        {"con .txt", {}, {device + "con), whatever the extension"}},
        {"name.", {}, {trailing}},
        {"name ", {}, {trailing}},
        {"a:b.txt", {}, {"holds :, which Windows does not allow in a name"}},
        {"what?<now>*", {}, {"holds < > ? *, which Windows does not allow in a name"}},
        {"c:\\win.txt",
         {"holds a backslash, which unpackers on Windows read as a folder separator"},
         {"holds :, which Windows does not allow in a name"}},
        {"prn.:",
         {},
         {device + "prn), whatever the extension",
          "holds :, which Windows does not allow in a name"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> errors;
        std::vector<std::string> warnings;
        // Sorted by whether the fault stops the bundle. The order within each list is compared,
        // the order between the two is not.
        for (const NameFault& fault : name_faults(row.name)) {
            (fault.breaks ? errors : warnings).push_back(fault.reason);
        }
        EXPECT_EQ(errors, row.errors);
        EXPECT_EQ(warnings, row.warnings);
    }
}

// Who else may write to a folder, from its mode and owner; the run's own user is 1000.
TEST(Inspection, TellsWhoElseMayWriteToAFolder) {
    struct Row {
        const char* name;
        std::uint32_t mode;
        std::uint32_t owner;
        // True when the group is the owner's private one, whose write bit then lets nobody else
        // in.
        bool group_is_owners_own;
        std::optional<std::string> why;
    };
    // In the mode's last three octal digits a 2 is the write bit. 0775 opens the folder to its
    // group unless that group is the owner's own; 0730 does so as well, since write counts without
    // read. The sticky bit in 01777 excuses nothing. Several reasons are joined in a fixed order:
    // everyone, the group, the owner.
    const std::vector<Row> rows = {
        {"owner only", 0755, 1000, false, std::nullopt},
        {"read-only", 0555, 1000, false, std::nullopt},
        {"the superuser's", 0755, 0, false, std::nullopt},
        {"group, the owner's own private group", 0775, 1000, true, std::nullopt},
        {"group", 0775, 1000, false, "its group staff (gid 50) may write to it"},
        {"group without read", 0730, 1000, false, "its group staff (gid 50) may write to it"},
        {"everyone", 0757, 1000, true, "every user may write to it"},
        {"everyone, sticky", 01777, 1000, false,
         "every user may write to it and its group staff (gid 50) may write to it"},
        {"another user's", 0755, 1001, false, "it belongs to bob (uid 1001)"},
        {"another user's private group", 0775, 1001, true, "it belongs to bob (uid 1001)"},
        {"all three", 0777, 1001, false,
         "every user may write to it, its group staff (gid 50) may write to it and it belongs to "
         "bob (uid 1001)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The owner's name appears only in the reason about a foreign owner, so the rows owned by
        // 1000 carry bob's name without showing it.
        const std::string owner_name = row.owner == 0 ? "root (uid 0)" : "bob (uid 1001)";
        const host::FolderAccess access{row.mode, row.owner, owner_name, "staff (gid 50)",
                                        row.group_is_owners_own};
        EXPECT_EQ(others_may_write(access, 1000), row.why);
    }
    // The superuser bundling a user's folder: that user could swap a link in.
    EXPECT_EQ(others_may_write({0700, 1000, "alice (uid 1000)", "alice (gid 1000)", true}, 0),
              "it belongs to alice (uid 1000)");
}

TEST(Utf8Text, ShowsTheBytesThatAreNotUtf8) {
    // Each bad byte is escaped on its own, not the sequence as a whole: the letter a and two stray
    // bytes come out as nine characters. Valid text of several bytes passes unchanged.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain.txt", "plain.txt"},
        {"Uhr \xe2\x80\x93 \xc3\xbc", "Uhr \xe2\x80\x93 \xc3\xbc"},
        {"caf\xe9.txt", "caf\\xE9.txt"},
        {"\xc0\xaf", "\\xC0\\xAF"},           // an overlong '/'
        {"\xed\xa0\x80", "\\xED\\xA0\\x80"},  // a surrogate
        {"a\xe2\x80", "a\\xE2\\x80"},         // cut short
    };
    for (const auto& [bytes, shown_as] : cases) {
        // No column for validity is needed: a text is valid UTF-8 exactly when it is shown as it
        // is.
        EXPECT_EQ(manifest::is_utf8(bytes), bytes == shown_as) << shown_as;
        EXPECT_EQ(manifest::readable_bytes(bytes), shown_as);
    }
}

}  // namespace
}  // namespace kpa::bundle
