// init, and list, check and diff of archives, through the real program as a script runs it: the
// archives made by the tool itself or by Python's zipfile, the packages by init, the bundles by
// the real compiler.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <filesystem>
#include <string>
#include <vector>

#include "console/manifest_template.h"
#include "gtest/gtest.h"
#include "host/paths.h"
#include "manifest/manifest.h"
#include "manifest/manifest_value.h"
#include "support/test_support.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace kpa::console {
namespace {

namespace fs = std::filesystem;
using host::from_utf8;
using host::to_qstring;
using host::to_utf8;
using test::ProcessResult;

// kpa-bundler with `arguments` in `working_directory`, with no display, a reproducible archive
// and its own empty temporary folder, which it must leave empty.
ProcessResult kpa_bundler(const QStringList& arguments, const fs::path& working_directory,
                          const fs::path& temporary) {
    // 1700000000 seconds after the epoch is 2023-11-14 22:13:20 UTC, the entry time that the list
    // test expects. Change both together.
    return test::run_process(from_utf8(KPA_BUNDLER), arguments, working_directory, 120000,
                             test::headless_environment({{"SOURCE_DATE_EPOCH", "1700000000"},
                                                         {"TMPDIR", to_qstring(temporary)}}));
}

// Text that does not parse fails the test but does not stop it: the caller then gets an empty
// object, in which every lookup finds nothing.
QJsonValue json_of(const std::string& text) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(text), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << text;
    return document.isArray() ? QJsonValue(document.array()) : QJsonValue(document.object());
}

// Python's zipfile writes what the tool never would: `entries_code` calls add(name, data, mode)
// and good(), which copies every entry of `base` but those it is told to skip.
void write_zip(const fs::path& archive, const fs::path& base, const std::string& entries_code) {
    // With -c, sys.argv[1] is the archive to write and sys.argv[2] the one to copy from. The upper
    // 16 bits of external_attr hold the Unix mode, file type included, which is how a case can
    // forge a link or a setuid file. The entries code is pasted in at the top level, so its lines
    // must not be indented, and it runs before the closing call that writes the central directory.
    const ProcessResult made = test::run_process(
        test::python_program(), {"-c",
                                 "import sys, zipfile\n"
                                 "z = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n"
                                 "src = zipfile.ZipFile(sys.argv[2])\n"
                                 "def add(name, data, mode=0o100644):\n"
                                 "    i = zipfile.ZipInfo(name, (2024, 5, 1, 12, 30, 4))\n"
                                 "    i.external_attr = mode << 16\n"
                                 "    i.compress_type = zipfile.ZIP_DEFLATED\n"
                                 "    z.writestr(i, data)\n"
                                 "def good(skip=()):\n"
                                 "    for i in src.infolist():\n"
                                 "        if i.filename not in skip:\n"
                                 "            z.writestr(i, src.read(i))\n" +
                                     QString::fromStdString(entries_code) + "\nz.close()\n",
                                 to_qstring(archive), to_qstring(base)});
    // ASSERT only leaves this helper; the calling test goes on and would then meet an old or
    // missing archive.
    ASSERT_EQ(made.exit_code, 0) << made.err;
}

// Gives each test its own folder tree and runs the real program in it. Tests go through tool() and
// not through kpa_bundler directly, so that each run is also checked for leftovers in the
// temporary folder.
class ArchiveCommands : public ::testing::Test {
protected:
    // The tool in `work` (its working folder), its temporary folder empty.
    ProcessResult tool(const QStringList& arguments) {
        // The scratch folder is shared by all runs of a test, so a leftover also fails the runs
        // after it.
        const ProcessResult result = kpa_bundler(arguments, work, scratch);
        EXPECT_TRUE(fs::is_empty(scratch)) << "left in the temporary folder";
        return result;
    }

    // The package `name` made by init and bundled into `name`.kpa in `work`.
    fs::path bundled(const std::string& name, const std::string& manifest = {}) {
        const fs::path package = dir / "packages" / from_utf8(name);
        // Only the parent is made: init makes the package folder itself, but refuses when the
        // parent is missing.
        fs::create_directories(package.parent_path());
        EXPECT_EQ(tool({"init", to_qstring(package)}).exit_code, 0);
        if (!manifest.empty()) {
            // Replaces the manifest that init wrote, before anything is bundled.
            write_file(package / "manifest.yml", manifest);
        }
        // Without -o the archive goes to the working folder under the package's name, which is the
        // path returned below.
        const ProcessResult made = tool({"bundle", to_qstring(package)});
        EXPECT_EQ(made.exit_code, 0) << made.err;
        return work / from_utf8(name + ".kpa");
    }

    // Both folders must exist before the first run: one is the program's working folder, and the
    // other is read by is_empty, which throws on a missing path.
    void SetUp() override {
        fs::create_directories(work);
        fs::create_directories(scratch);
    }

    // Must stay declared before the two paths, which are built from it: members are initialised in
    // the order of their declaration.
    TempDir dir;
    const fs::path work = dir / "work";
    const fs::path scratch = dir / "tmp";
};

// Guards the first steps of a new user: what init writes must pass check and a strict bundle as it
// is, with no edit in between.
TEST_F(ArchiveCommands, InitThenBundleSucceedsWithoutWarning) {
    const fs::path package = dir / "clock";
    const ProcessResult made = tool({"init", to_qstring(package)});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    // "clock" is a valid Python identifier, so init has nothing to warn about, unlike the names in
    // InitTakesAnyNameAnArchiveCanCarry.
    EXPECT_EQ(made.err, "");
    EXPECT_EQ(test::read_file(package / "manifest.yml"), manifest_template("clock"));

    const ProcessResult check = tool({"check", to_qstring(package)});
    EXPECT_EQ(check.exit_code, 0) << check.err;
    EXPECT_EQ(check.out, "clock: no problems\n");
    // --strict makes a warning fail the run, so exit code 0 already rules out warnings; the search
    // of the text below confirms it.
    const ProcessResult bundle = tool({"bundle", to_qstring(package), "--strict"});
    EXPECT_EQ(bundle.exit_code, 0) << bundle.err;
    EXPECT_EQ(bundle.err.find("warning"), std::string::npos) << bundle.err;
    // The three are the compiled __init__ and manifest modules and manifest.yml itself.
    EXPECT_EQ(test::archive_files(work / "clock.kpa").size(), 3U);
}

// One file in the way is enough to stop init from writing either of its files, and the message
// must name what was found.
TEST_F(ArchiveCommands, InitWritesNothingWhereAnyFileIsInTheWay) {
    struct Case {
        std::string what;
        std::vector<std::string> present;  // "x" a file, "x->" a dangling link
        std::string told;
    };
    const std::vector<Case> cases = {
        {"a package",
         {"__init__.py", "manifest.yml"},
         "already holds __init__.py and manifest.yml"},
        {"an initialiser alone", {"__init__.py"}, "already holds __init__.py;"},
        {"a manifest alone", {"manifest.yml"}, "already holds manifest.yml;"},
        {"a link that leads nowhere", {"manifest.yml->"}, "already holds manifest.yml;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A folder of its own for each case, apart from the fixture's, so that the snapshots see
        // nothing but what init does to the package.
        const TempDir root;
        const fs::path package = root / "pkg";
        fs::create_directories(package);
        for (const std::string& name : c.present) {
            if (name.ends_with("->")) {
                // The mark is two characters long: "manifest.yml->" makes a link called
                // manifest.yml. Its target does not exist, so a check that follows links would
                // take the name for free.
                fs::create_symlink(root / "nowhere", package / name.substr(0, name.size() - 2));
            } else {
                write_file(package / name, "mine\n");
            }
        }
        // Times are compared as well, so a file written again with the same bytes would still
        // show.
        const test::Snapshot before = test::snapshot(root.path(), test::Times::compared);
        const ProcessResult made = tool({"init", to_qstring(package)});
        EXPECT_EQ(made.exit_code, 1);
        EXPECT_NE(made.err.find(c.told), std::string::npos) << made.err;
        EXPECT_EQ(test::snapshot(root.path(), test::Times::compared), before);
    }
    // Not a folder at all, and a folder whose parent is missing: nothing made either.
    write_file(dir / "file", "x");
    // The exit code is 1 as above, though here no package file is in the way.
    EXPECT_EQ(tool({"init", to_qstring(dir / "file")}).exit_code, 1);
    EXPECT_EQ(tool({"init", to_qstring(dir / "no" / "pkg")}).exit_code, 1);
    // The missing parent must not have been made on the way to the failure.
    EXPECT_FALSE(fs::exists(dir / "no"));
}

// The warning lines of `err`, in their order.
std::vector<std::string> warnings_of(const std::string& err) {
    // Only lines that begin with the program's warning prefix are kept, so errors and other output
    // do not disturb a comparison.
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < err.size()) {
        const std::size_t end = err.find('\n', start);
        const std::string line = err.substr(start, end - start);
        if (line.starts_with("kpa-bundler: warning: ")) {
            lines.push_back(line);
        }
        // A last line without a newline gives npos. Adding 1 to that would wrap to 0 and start
        // over without end, so the size is used to leave the loop.
        start = end == std::string::npos ? err.size() : end + 1;
    }
    return lines;
}

TEST_F(ArchiveCommands, InitTakesAnyNameAnArchiveCanCarry) {
    // The names hold what YAML could misread: quotes, a hash sign, a colon, letters outside ASCII
    // and the line separator U+2028. None of them is a Python identifier, which the warning below
    // relies on.
    for (const std::string name : {"my-app", "it's \"q\" #: grüße", "ls\u2028 x"}) {
        SCOPED_TRACE(name);
        const fs::path package = dir / "names" / from_utf8(name);
        fs::create_directories(package.parent_path());
        const ProcessResult made = tool({"init", to_qstring(package)});
        EXPECT_EQ(made.exit_code, 0) << made.err;
        // Loaded with the tool's own parser, so the quoting in the template is tested by what it
        // reads back as, not by how it looks.
        const manifest::ManifestValue manifest = manifest::load_manifest(package / "manifest.yml");
        const manifest::ManifestValue* application = manifest::find_key(manifest, "application");
        ASSERT_NE(application, nullptr);
        // The name must come back exactly as it was given, with no escape left in it and nothing
        // cut off at the hash sign.
        EXPECT_EQ(*manifest::find_key(*application, "name"), manifest::ManifestValue{name});
        // The warnings check gives, word for word: a name that cannot be imported among them.
        const ProcessResult check = tool({"check", to_qstring(package)});
        EXPECT_EQ(check.exit_code, 0) << check.err;
        EXPECT_NE(check.err.find("is not a Python identifier"), std::string::npos) << check.err;
        // Whole lines are compared, in order and number, so init and check cannot drift apart in
        // wording.
        EXPECT_EQ(warnings_of(made.err), warnings_of(check.err));
    }
    // A name no archive can carry is refused before anything is made.
    for (const std::string name : {"back\\slash", "nel\u0085", "esc\x1b[31m"}) {
        // A backslash, the control character U+0085 and an escape character: the kinds of name
        // that check reports as unsafe in an archive.
        SCOPED_TRACE(name);
        const fs::path package = dir / "refused" / from_utf8(name);
        // The parent is made so that the refusal can only come from the name; a missing parent
        // would give exit code 1 too.
        fs::create_directories(package.parent_path());
        const ProcessResult made = tool({"init", to_qstring(package)});
        EXPECT_EQ(made.exit_code, 1);
        EXPECT_NE(made.err.find("nothing was written"), std::string::npos) << made.err;
        EXPECT_FALSE(host::entry_exists(package));
    }
}

TEST_F(ArchiveCommands, ReadmeAndHelpShowTheManifestInitWrites) {
    // The README must hold the template for "clock" word for word inside a yaml block, so a change
    // to the template needs the same change there.
    const std::string example = "```yaml\n" + manifest_template("clock") + "```\n";
    EXPECT_NE(test::read_file(test::source_dir() / "README.md").find(example), std::string::npos)
        << example;
    EXPECT_NE(tool({"--help"}).out.find(manifest_template("clock")), std::string::npos);
}

TEST_F(ArchiveCommands, ListAndCheckReadTheToolsArchive) {
    // The two added lines are indented by two blanks so that they continue the last mapping of the
    // manifest. The doubled quote in 'It''s' is YAML's way to write one quote.
    const fs::path archive = bundled(
        "clock", std::string(test::clock_manifest) + "  ratio: 928.0\n  tags: [x, 'It''s']\n");
    const ProcessResult list = tool({"list", to_qstring(archive), "--json"});
    ASSERT_EQ(list.exit_code, 0) << list.err;
    std::vector<std::string> names;
    for (const QJsonValue& entry : json_of(list.out).toArray()) {
        names.push_back(entry["name"].toString().toStdString());
        // The time set through SOURCE_DATE_EPOCH, in UTC, whatever the host's time zone.
        EXPECT_EQ(entry["time"].toString(), "2023-11-14 22:13:20");
        EXPECT_GT(entry["compressed_size"].toInt(), 0);
    }
    std::vector<std::string> expected;
    for (const auto& [name, bytes] : test::archive_files(archive)) {
        expected.push_back(name);
    }
    // The list is in the archive's own order, so it is sorted before it is compared with the names
    // from archive_files.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, expected);

    const ProcessResult check = tool({"check", to_qstring(archive)});
    EXPECT_EQ(check.exit_code, 0) << check.err;
    EXPECT_EQ(check.err, "");
    // Three entries but two modules, as manifest.yml is not compiled. Values are shown as Python
    // writes them: 928.0 keeps its fraction, and a text with a single quote in it gets double
    // quotes.
    EXPECT_EQ(check.out,
              "top folder: clock/\n"
              "entries: 3\n"
              ".mpy version 6: 2 modules\n"
              "manifest constants:\n"
              "  NAME = 'Clock'\n"
              "  DESCRIPTION = 'A clock'\n"
              "  VERSION = '1.2.0'\n"
              "  MINIMUM_VERSION = 3\n"
              "  COMPATIBLE_DEVICES = ['a', 'b']\n"
              "  REFRESH = 30\n"
              "  RATIO = 928.0\n"
              "  TAGS = ['x', \"It's\"]\n"
              "clock.kpa: no problems\n");
    const QJsonValue report = json_of(tool({"check", to_qstring(archive), "--json"}).out);
    EXPECT_EQ(report["errors"].toArray().size(), 0);
    EXPECT_EQ(report["top_folder"].toString(), "clock");
    // Index 6 counts from NAME at 0, in the order of the text above. The value is a JSON string,
    // not a number, so "928.0" does not shrink to 928.
    EXPECT_EQ(report["constants"].toArray()[6].toObject(),
              (QJsonObject{{"name", "RATIO"}, {"value", "928.0"}}));
}

// Makes one change of each kind between two bundles of the same package: a new source file, a
// changed constant, a removed one and an added one.
TEST_F(ArchiveCommands, DiffShowsEntriesAndConstantsThatChanged) {
    const fs::path before = bundled("clock");
    const fs::path package = dir / "packages" / "clock";
    write_file(package / "lib" / "face.py", "X = 1\n");
    std::string manifest = test::read_file(package / "manifest.yml");
    // The count 7 covers 0.1.0 and its two quotes. If the template no longer held this text, find
    // would give npos and replace would throw, so the test cannot pass by changing nothing.
    manifest.replace(manifest.find("\"0.1.0\""), 7, "\"0.2.0\"");
    // The 19 characters are the whole of "refresh_seconds: 30". The replacement starts on a new
    // line with its own two blanks of indentation, leaving a blank line where the old key was.
    manifest.replace(manifest.find("refresh_seconds: 30"), 19, "\n  color: red");
    write_file(package / "manifest.yml", manifest);
    // The path after -o is relative and so ends up in the working folder.
    ASSERT_EQ(tool({"bundle", to_qstring(package), "-o", "clock-2.kpa"}).exit_code, 0);
    const fs::path after = work / "clock-2.kpa";

    const ProcessResult same = tool({"diff", to_qstring(before), to_qstring(before)});
    // diff ends with 0 whether or not it finds differences, as the run below shows; a script must
    // read the output to tell them apart.
    EXPECT_EQ(same.exit_code, 0) << same.err;
    // A search backwards from position 0 can only match at the start, so this asks whether the
    // output begins with the words.
    EXPECT_EQ(same.out.rfind("no differences", 0), 0U) << same.out;

    const ProcessResult diff = tool({"diff", to_qstring(before), to_qstring(after), "--json"});
    ASSERT_EQ(diff.exit_code, 0) << diff.err;
    const QJsonValue result = json_of(diff.out);
    EXPECT_FALSE(result["identical"].toBool());
    std::vector<std::string> entries;
    for (const QJsonValue& entry : result["entries"].toArray()) {
        // Names are given without the top folder: lib/face.mpy, not clock/lib/face.mpy.
        entries.push_back(entry["change"].toString().toStdString() + " " +
                          entry["name"].toString().toStdString());
    }
    EXPECT_EQ(entries, (std::vector<std::string>{"changed manifest.mpy", "changed manifest.yml",
                                                 "added lib/face.mpy"}));
    std::vector<std::string> constants;
    for (const QJsonValue& constant : result["constants"].toArray()) {
        // A null on one side means that the constant is not in that archive, and is written as a
        // dash here: "REFRESH_SECONDS: 30 | -" was removed, "COLOR: - | 'red'" was added.
        constants.push_back(
            constant["name"].toString().toStdString() + ": " +
            (constant["before"].isNull() ? "-" : constant["before"].toString().toStdString()) +
            " | " +
            (constant["after"].isNull() ? "-" : constant["after"].toString().toStdString()));
    }
    EXPECT_EQ(constants, (std::vector<std::string>{"VERSION: '0.1.0' | '0.2.0'",
                                                   "REFRESH_SECONDS: 30 | -", "COLOR: - | 'red'"}));
    const std::string text = tool({"diff", to_qstring(before), to_qstring(after)}).out;
    // VERSION and its blanks take 17 columns, room for the 15 characters of REFRESH_SECONDS and
    // two blanks. The blanks are part of what is tested.
    EXPECT_NE(text.find("VERSION          '0.1.0'    '0.2.0'"), std::string::npos) << text;
}

// Each case is a sound archive with one thing wrong, so the expected message can only come from
// that one thing.
TEST_F(ArchiveCommands, CheckNamesWhatAnotherToolPutInAnArchive) {
    const fs::path base = bundled("clock");
    struct Case {
        std::string what;
        std::string entries;  // Python, with good() and add(name, data, mode)
        std::string told;     // on standard error
    };
    // Escapes are doubled so that Python and not C++ decodes them; the expected text holds them as
    // the tool prints them, never as raw control characters. In the modes, 0o104755 is a regular
    // file with the setuid bit 0o4000, and 0o120777 has the file type of a symbolic link.
    const std::vector<Case> cases = {
        {"a name that climbs out", "good()\nadd('../x', b'evil')",
         "../x: Unsafe entry: its name climbs out"},
        {"an absolute name", "good()\nadd('/etc/x', b'evil')",
         "/etc/x: Unsafe entry: an absolute name"},
        {"a setuid entry", "good()\nadd('clock/run', b'#!/bin/sh', 0o104755)",
         "clock/run: Special mode: it has the setuid bit (mode 104755)"},
        {"a link", "good()\nadd('clock/passwd', b'/etc/passwd', 0o120777)",
         "clock/passwd: Special mode: it is a symbolic link"},
        {"a control character", "good()\nadd('clock/\\x1b[31mred', b'')",
         "clock/\\x1B[31mred: Unsafe entry: its name holds a control character"},
        {"a control character of Unicode's own", "good()\nadd('clock/nel\\u0085x', b'')",
         "clock/nel\\u0085x: Unsafe entry: its name holds a control character"},
        {"a backslash", "good()\nadd('clock/..\\\\..\\\\x', b'')",
         "clock/..\\..\\x: Unsafe entry: its name holds a backslash"},
        {"two top folders", "good()\nadd('other/a', b'')",
         "The archive's entries do not share one top folder"},
        {"no manifest module", "good(['clock/manifest.mpy'])",
         "The package's manifest.mpy is missing"},
        {"a header of version 5", "good()\nadd('clock/old.mpy', b'M\\x05\\x00\\x1f')",
         "clock/old.mpy: A .mpy file of version 5"},
        {"a source, not a module", "good()\nadd('clock/app.mpy', b'print(1)')",
         "clock/app.mpy: Not a readable .mpy file"},
        {"a manifest module that is not one",
         "good(['clock/manifest.mpy'])\nadd('clock/manifest.mpy', src.read('clock/__init__.mpy'))",
         "clock/manifest.mpy: The manifest module cannot be read"},
    };
    const fs::path archive = dir / "bad.kpa";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Python opens the archive with mode 'w', so each case replaces the one before it.
        write_zip(archive, base, c.entries);
        // Taken after the archive is written and compared after all four runs, so a file unpacked
        // anywhere below the test's folder by any of them would show.
        const test::Snapshot before = test::snapshot(dir.path());
        const ProcessResult check = tool({"check", to_qstring(archive)});
        EXPECT_EQ(check.exit_code, 1);
        EXPECT_NE(check.err.find("kpa-bundler: error: " + c.told), std::string::npos) << check.err;
        const ProcessResult json = tool({"check", to_qstring(archive), "--json"});
        EXPECT_EQ(json.exit_code, 1);
        EXPECT_FALSE(json_of(json.out)["errors"].toArray().isEmpty()) << json.out;
        // list reports entries without judging them, so it succeeds on the very archives that
        // check fails.
        const ProcessResult list = tool({"list", to_qstring(archive), "--json"});
        EXPECT_EQ(list.exit_code, 0);
        EXPECT_GT(json_of(list.out).toArray().size(), 1) << list.out;
        // diff also still compares, but says on standard error that check is the command that
        // names the problems.
        const ProcessResult diff = tool({"diff", to_qstring(base), to_qstring(archive)});
        EXPECT_EQ(diff.exit_code, 0);
        EXPECT_NE(diff.err.find("kpa-bundler check names them"), std::string::npos) << diff.err;
        EXPECT_EQ(test::snapshot(dir.path()), before) << "nothing is unpacked";
    }

    // A UTF-8 name whose mark the maker left out: a warning, which --strict makes fail.
    write_zip(archive, base,
              "good()\nadd('clock/gr\\u00fc\\u00dfe.txt', b'')\nz.close()\n"
              "data = bytearray(open(sys.argv[1], 'rb').read())\n"
              "for signature, at in ((b'PK\\x03\\x04', 6), (b'PK\\x01\\x02', 8)):\n"
              "    start = data.find(signature)\n"
              "    while start >= 0:\n"
              "        data[start + at + 1] &= ~0x08\n"
              "        start = data.find(signature, start + 4)\n"
              "open(sys.argv[1], 'wb').write(data)\n");
    // The script closes the archive itself and then clears the UTF-8 mark, bit 11 of the flags, in
    // the finished file. The flags start at byte 6 of a local header and byte 8 of a central one,
    // and bit 11 is 0x08 of their second byte, hence the "+ 1". The helper's own closing call
    // afterwards does nothing, as the archive is closed already.
    const ProcessResult unmarked = tool({"check", to_qstring(archive)});
    EXPECT_EQ(unmarked.exit_code, 0) << unmarked.err;
    EXPECT_NE(unmarked.err.find("kpa-bundler: warning: clock/grüße.txt: Its name is not marked as "
                                "UTF-8"),
              std::string::npos)
        << unmarked.err;
    // The same archive and the same single warning: only the option changes the exit code.
    EXPECT_EQ(tool({"check", to_qstring(archive), "--strict"}).exit_code, 1);

    // What no unpacker reads one way only, and more than an application could unpack to.
    const std::vector<Case> refused = {
        {"a name twice", "good()\nadd('clock/a', b'1')\nadd('clock/a', b'2')",
         "holds one entry name twice"},
        {"a zip bomb", "good()\nadd('clock/zeros', bytes(257 << 20))",
         "clock/zeros: Cannot be unpacked: the archive's entries unpack to more than 256 MiB"},
    };
    // bytes(257 << 20) is 257 MiB of zeros, one more than the limit of 256, yet it deflates to a
    // small file. The size on disk therefore cannot be what gives it away.
    for (const Case& c : refused) {
        SCOPED_TRACE(c.what);
        write_zip(archive, base, c.entries);
        const ProcessResult check = tool({"check", to_qstring(archive)});
        EXPECT_EQ(check.exit_code, 1);
        EXPECT_NE(check.err.find(c.told), std::string::npos) << check.err;
    }
}

// Operands that cannot be read as an archive at all must fail in list, check and diff alike, each
// with the reason.
TEST_F(ArchiveCommands, WhatIsNoArchiveIsRefused) {
    write_file(dir / "text.kpa", "not a zip\n");
    fs::create_directories(dir / "empty.kpa");
    struct Case {
        fs::path operand;
        std::string told;
    };
    // More entries than an application has, which only ZIP64 can count.
    const ProcessResult many =
        test::run_process(test::python_program(), {"-c",
                                                   "import sys, zipfile\n"
                                                   "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                                                   "    for i in range(70000):\n"
                                                   "        z.writestr('many/%d' % i, b'')\n",
                                                   to_qstring(dir / "many.kpa")});
    // 70000 is above 65535, the largest count that the 16-bit field of an ordinary ZIP end record
    // can hold.
    ASSERT_EQ(many.exit_code, 0) << many.err;
    std::vector<Case> cases = {
        {dir / "text.kpa", "not a ZIP archive"},
        {dir / "missing.kpa", "Cannot read the archive"},
        {dir / "many.kpa", "it declares 70000 entries, more than the 65535"},
    };
#ifndef _WIN32
    // Opening a pipe that nobody writes to would normally block, so the tool has to refuse it by
    // its type. Made on POSIX only, where mkfifo exists.
    ASSERT_EQ(mkfifo((dir / "pipe.kpa").c_str(), 0600), 0);
    cases.push_back({dir / "pipe.kpa", "not a regular file"});
#endif
    // The missing file counts as an archive by its extension alone, which is why the message about
    // it speaks of an archive.
    for (const Case& c : cases) {
        for (const char* command : {"list", "check"}) {
            const ProcessResult result = tool({command, to_qstring(c.operand)});
            EXPECT_EQ(result.exit_code, 1) << command << " " << to_utf8(c.operand);
            EXPECT_NE(result.err.find(c.told), std::string::npos) << result.err;
        }
        // Both operands are the same path, and diff must still fail: the archive has to be
        // readable before sameness means anything.
        const ProcessResult diff =
            tool({"diff", to_qstring(c.operand), to_qstring(c.operand), "--json"});
        EXPECT_EQ(diff.exit_code, 1);
        // With --json a failure is still valid JSON, with an "error" object that a script can look
        // for.
        EXPECT_TRUE(json_of(diff.out)["error"].isObject()) << diff.out;
    }
    // One operand where diff needs two is a mistake in the command line, told apart by exit code 2
    // from the 1 of an archive that cannot be read.
    EXPECT_EQ(tool({"diff", to_qstring(dir / "text.kpa")}).exit_code, 2);
}

}  // namespace
}  // namespace kpa::console
