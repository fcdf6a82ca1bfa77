// The Debian package as a user meets it: built by the same CPack step as scripts/package (the
// package.build test), checked by Debian's own tools, unpacked under a foreign root and run.

#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStandardPaths>
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host/paths.h"
#include "package_listing.h"
#include "support/test_support.h"

namespace kpa::packaging {
namespace {

namespace fs = std::filesystem;
using test::ProcessResult;

// Both values come in as macros from the build. The version is matched against the package's file
// name, control field, changelog, AppStream release, manual page and `--version` output, so a
// release that updates only some of them fails here.
const std::string version = KPA_PROJECT_VERSION;
const std::string app_id = KPA_APP_ID;

// Generous for a loaded two-core machine, and bounded.
constexpr int wait_ms = 120000;

// Without a window system, as a CI job or an ssh session has it.
QProcessEnvironment without_display() {
    // A copy of the inherited environment, so PATH and the rest still reach the child and the test
    // process's own variables stay as they are. QT_QPA_PLATFORM goes too, since a value set by the
    // caller would otherwise choose the Qt platform for the program under test.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        environment.remove(name);
    }
    return environment;
}

// Runs one program to its end and gathers its exit state and both output streams. It fails no test
// itself: callers judge the result. wait_ms bounds the start and the run separately, and a program
// that can't start returns early with only err filled in, holding Qt's reason.
ProcessResult run(const QString& program, const QStringList& arguments,
                  const fs::path& working_directory = {},
                  const QProcessEnvironment& environment = without_display()) {
    QProcess process;
    process.setProcessEnvironment(environment);
    // With no folder given, the child inherits the test's own working directory.
    if (!working_directory.empty()) {
        process.setWorkingDirectory(host::to_qstring(working_directory));
    }
    process.start(program, arguments);
    ProcessResult result;
    if (!process.waitForStarted(wait_ms)) {
        result.err = process.errorString().toStdString();
        return result;
    }
    // Gives the child end of file on its standard input, so a tool that reads from it stops at
    // once instead of waiting until the time limit.
    process.closeWriteChannel();
    if (!process.waitForFinished(wait_ms)) {
        process.kill();
        // kill() only sends the signal. This second wait lets QProcess collect the dead child, so
        // that the exit status and the remaining output can be read below and no running process
        // is left when `process` is destroyed.
        process.waitForFinished();
        result.err = "timed out: " + program.toStdString() + "\n";
    }
    result.crashed = process.exitStatus() == QProcess::CrashExit;
    // QProcess defines an exit code only for a normal exit. -1 stands in for a crash or a kill, so
    // a check for 0 can't pass by accident.
    result.exit_code = result.crashed ? -1 : process.exitCode();
    result.out = process.readAllStandardOutput().toStdString();
    // Appended, not assigned, so that the "timed out" message set above stays in front of whatever
    // the child wrote before it was killed.
    result.err += process.readAllStandardError().toStdString();
    return result;
}

// A Debian tool by name; empty (and the test failed) when scripts/install-deps has not run.
QString tool(const char* name, const char* debian_package) {
    // Looks in the PATH of the test process. The check below is an EXPECT because gtest's ASSERT
    // macros need a function returning void; each caller therefore follows up with its own ASSERT
    // on the empty string before running anything.
    const QString found = QStandardPaths::findExecutable(name);
    EXPECT_FALSE(found.isEmpty()) << name << " is not on PATH; scripts/install-deps installs "
                                  << debian_package;
    return found;
}

// Case-sensitive search for a literal piece of text. Callers put a "\n" at the end of `part` where
// the value has to end there.
bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The package the package.build test made for this version.
fs::path package_file() {
    const fs::path folder = host::from_utf8(KPA_PACKAGE_DIR);
    std::vector<fs::path> found;
    // With an error code, opening a folder that doesn't exist gives an empty range instead of
    // throwing. The count check below then reports the folder and the version that were expected.
    std::error_code ignored;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, ignored)) {
        const std::string name = host::to_utf8(entry.path().filename());
        // The underscore after the version keeps longer versions out: for 1.2,
        // "kpa-bundler_1.2_amd64.deb" matches and "kpa-bundler_1.2.1_amd64.deb" does not. The
        // architecture between it and ".deb" is left open.
        if (name.starts_with("kpa-bundler_" + version + "_") && name.ends_with(".deb")) {
            found.push_back(entry.path());
        }
    }
    EXPECT_EQ(found.size(), 1u) << "expected one package of version " << version << " in "
                                << host::to_utf8(folder) << " (made by the test package.build)";
    // None found gives an empty path, which callers must check for. With several, the test has
    // already failed above, and the one returned depends on the order in which the folder is read.
    return found.empty() ? fs::path() : found.front();
}

// Width and height from a PNG's header chunk, or {0, 0} when the bytes are no PNG.
std::pair<unsigned, unsigned> png_size(const std::string& bytes) {
    // A PNG opens with an 8-byte signature, then the header chunk: length at 8, the type "IHDR" at
    // 12, width at 16 and height at 20, 4 bytes each. That makes 24 bytes the least that can be
    // read, and the size test comes first so that the later reads stay inside the string.
    if (bytes.size() < 24 || !bytes.starts_with("\x89PNG\r\n\x1a\n") ||
        bytes.compare(12, 4, "IHDR") != 0) {
        return {0, 0};
    }
    const auto big_endian = [&bytes](std::size_t at) {
        unsigned value = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            // The cast matters where char is signed: a byte of 0x80 or more would otherwise widen
            // to a negative number and set all the higher bits. Example: the bytes 00 00 01 00
            // give 0, 0, 1, then 1 << 8 = 256.
            value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
        }
        return value;
    };
    return {big_endian(16), big_endian(20)};
}

TEST(Package, LintianFindsNoError) {
    const fs::path deb = package_file();
    ASSERT_FALSE(deb.empty());
    const QString lintian = tool("lintian", "lintian");
    ASSERT_FALSE(lintian.isEmpty());

    const ProcessResult result =
        // Not --show-overrides: with it, lintian fails on the errors the overrides answer.
        run(lintian, {"--fail-on", "error", "--display-info", host::to_qstring(deb)});
    // Lintian starts each finding with a severity letter. Lines with "E:" fail the test, while the
    // rest, such as warnings and the notes that --display-info adds, are only logged.
    std::vector<std::string> errors;
    std::vector<std::string> others;
    for (const std::string& line : lines_of(result.out)) {
        (line.starts_with("E:") ? errors : others).push_back(line);
    }
    // What lintian leaves, in the test's log: each is explained in README.md.
    for (const std::string& line : others) {
        std::cout << line << "\n";
    }
    EXPECT_TRUE(errors.empty()) << result.out;
    // Checked besides the list of errors, because a lintian that crashed, timed out or never
    // started may print no "E:" line at all.
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
}

TEST(Package, ControlNamesTheVersionAndWhatItNeeds) {
    const fs::path deb = package_file();
    ASSERT_FALSE(deb.empty());
    const QString dpkg_deb = tool("dpkg-deb", "dpkg");
    ASSERT_FALSE(dpkg_deb.isEmpty());

    // Asked for several fields, dpkg-deb prints each as "Name: value"; asked for a single one, it
    // prints the bare value. The checks below rely on the names being there.
    const ProcessResult field = run(dpkg_deb, {"--field", host::to_qstring(deb), "Package",
                                               "Version", "Depends", "Recommends", "Section"});
    ASSERT_EQ(field.exit_code, 0) << field.err;
    EXPECT_TRUE(contains(field.out, "Package: kpa-bundler\n")) << field.out;
    // The newline closes the value: without it, "Version: 1.2" would also be found in "Version:
    // 1.2.1".
    EXPECT_TRUE(contains(field.out, "Version: " + version + "\n")) << field.out;
    EXPECT_TRUE(contains(field.out, "Section: devel\n")) << field.out;
    // try's sandbox; bundling runs without it.
    EXPECT_TRUE(contains(field.out, "Recommends: bubblewrap\n")) << field.out;
    // The compiler's runtime by hand, the libraries the program links through shlibdeps.
    EXPECT_TRUE(contains(field.out, "nodejs (>= " KPA_NODEJS_MINIMUM ")")) << field.out;
    // Bare package names from the Depends line, without version limits, since those depend on the
    // system the package was built on.
    std::set<std::string> needed;
    for (const std::string& line : lines_of(field.out)) {
        if (line.starts_with("Depends: ")) {
            std::istringstream items(line.substr(9));
            // Splits at commas, with std::ws dropping the space after each. "Depends: libc6 (>=
            // 2.38), libzip4" loses its first 9 characters, then gives "libc6 (>= 2.38)" and
            // "libzip4". The cut at the first space leaves "libc6"; an item without a space is
            // kept whole.
            for (std::string item; std::getline(items >> std::ws, item, ',');) {
                needed.insert(item.substr(0, item.find(' ')));
            }
        }
    }
    for (const char* library :
         {"libc6", "libqt6core6", "libqt6widgets6", "libyaml-0-2", "libzip4", "libstdc++6"}) {
        EXPECT_TRUE(needed.contains(library)) << library << " missing from\n" << field.out;
    }
}

// Three kinds of check on one listing: the files in `expected` must be there, two subtrees must
// match exactly, and nothing may lie outside /usr. An added file elsewhere under /usr passes, but
// one added to either exact subtree fails until its set is updated.
TEST(Package, HoldsTheProgramItsCompilerAndTheDesktopFiles) {
    const fs::path deb = package_file();
    ASSERT_FALSE(deb.empty());
    const QString dpkg_deb = tool("dpkg-deb", "dpkg");
    ASSERT_FALSE(dpkg_deb.isEmpty());
    const ProcessResult listing = run(dpkg_deb, {"--contents", host::to_qstring(deb)});
    ASSERT_EQ(listing.exit_code, 0) << listing.err;
    const std::set<std::string> paths = listed_paths(listing.out);

    const std::string compiler = "/usr/share/kpa-bundler/mpy-cross";
    std::vector<std::string> expected = {
        "/usr/bin/kpa-bundler",
        compiler + "/" + host::to_utf8(test::mpy_cross_program().filename()),
        compiler + "/launcher.cjs",
        "/usr/share/applications/" + app_id + ".desktop",
        "/usr/share/metainfo/" + app_id + ".metainfo.xml",
        "/usr/share/icons/hicolor/scalable/apps/kpa-bundler.svg",
        "/usr/share/man/man1/kpa-bundler.1.gz",
        "/usr/share/doc/kpa-bundler/copyright",
        "/usr/share/doc/kpa-bundler/changelog.gz",
    };
    // The sizes here match those whose pixel dimensions DesktopEntryAndMetadataPassTheirValidators
    // reads, so a new size belongs in both lists.
    for (const char* size : {"16", "22", "24", "32", "48", "64", "128", "256", "512"}) {
        expected.push_back(std::string("/usr/share/icons/hicolor/") + size + "x" + size +
                           "/apps/kpa-bundler.png");
    }
    for (const std::string& path : expected) {
        EXPECT_TRUE(paths.contains(path)) << path << " is not in the package:\n" << listing.out;
    }

    // Of node_modules, exactly what the compiler loads at run time and its licence.
    const std::string modules = compiler + "/node_modules/";
    // dpkg-deb lists folders as entries of their own and listed_paths drops their trailing slash,
    // which is why the expected set names "@pybricks" and "build" beside the files. The
    // node_modules folder itself is not in the set, as `modules` ends in a slash.
    std::set<std::string> shipped_modules;
    for (const std::string& path : paths) {
        if (path.starts_with(modules)) {
            shipped_modules.insert(path.substr(modules.size()));
        }
    }
    EXPECT_EQ(shipped_modules, (std::set<std::string>{
                                   "@pybricks",
                                   "@pybricks/mpy-cross-v6",
                                   "@pybricks/mpy-cross-v6/LICENSE",
                                   "@pybricks/mpy-cross-v6/package.json",
                                   "@pybricks/mpy-cross-v6/build",
                                   "@pybricks/mpy-cross-v6/build/mpy-cross-v6.js",
                                   "@pybricks/mpy-cross-v6/build/mpy-cross-v6.wasm",
                               }));
    // try's runner and, of the port's npm package, what the runner loads.
    const std::string port = "/usr/share/kpa-bundler/micropython";
    // Cut one level higher than the set above: "/usr/share/kpa-bundler/micropython/node_modules"
    // becomes "node_modules", so that folder does appear among the expected names.
    std::set<std::string> shipped_port;
    for (const std::string& path : paths) {
        if (path.starts_with(port + "/")) {
            shipped_port.insert(path.substr(port.size() + 1));
        }
    }
    const std::string package = "node_modules/@micropython/micropython-webassembly-pyscript";
    EXPECT_EQ(shipped_port, (std::set<std::string>{
                                "try_runner.mjs",
                                "node_modules",
                                "node_modules/@micropython",
                                package,
                                package + "/package.json",
                                package + "/micropython.mjs",
                                package + "/micropython.wasm",
                            }));
    // "/" is the archive's own root: listed as "./", it loses its dot and keeps its slash. Testing
    // for "/usr/" with the slash keeps out a sibling such as "/usrlocal".
    for (const std::string& path : paths) {
        EXPECT_TRUE(path == "/" || path == "/usr" || path.starts_with("/usr/")) << path;
    }
}

// The package unpacked as dpkg would install it, under a root with a space and a non-ASCII
// letter in its path: nothing in it may depend on living in /usr.
class UnpackedPackage : public ::testing::Test {
protected:
    // Runs before each test of the fixture, so every one gets a freshly unpacked tree. A failed
    // ASSERT here makes gtest skip the test body. --extract only writes the files out: it needs no
    // root rights, registers nothing with dpkg and runs no maintainer scripts.
    void SetUp() override {
        const fs::path deb = package_file();
        ASSERT_FALSE(deb.empty());
        const QString dpkg_deb = tool("dpkg-deb", "dpkg");
        ASSERT_FALSE(dpkg_deb.isEmpty());
        const ProcessResult unpacked =
            run(dpkg_deb, {"--extract", host::to_qstring(deb), host::to_qstring(root_)});
        ASSERT_EQ(unpacked.exit_code, 0) << unpacked.err;
        // dpkg-deb makes root_ itself, but this folder is the tests' own: a working directory and
        // a place for their files outside the unpacked tree.
        fs::create_directories(elsewhere_);
    }

    // `path` must not start with a slash. Joining an absolute path with `/` discards the left
    // side, so "/usr/bin/kpa-bundler" would name the program installed on the host instead of the
    // unpacked one.
    fs::path installed(const std::string& path) const { return root_ / host::from_utf8(path); }
    QString program() const { return host::to_qstring(installed("usr/bin/kpa-bundler")); }

    // Must stay declared before root_ and elsewhere_: members are initialised in the order of
    // declaration, and both are built from it.
    test::TempDir dir_;
    const fs::path root_ = dir_ / host::from_utf8("root ü");
    const fs::path elsewhere_ = dir_ / "elsewhere";
};

TEST_F(UnpackedPackage, DesktopEntryAndMetadataPassTheirValidators) {
    const fs::path desktop = installed("usr/share/applications/" + app_id + ".desktop");
    const fs::path metainfo = installed("usr/share/metainfo/" + app_id + ".metainfo.xml");

    const QString desktop_validate = tool("desktop-file-validate", "desktop-file-utils");
    ASSERT_FALSE(desktop_validate.isEmpty());
    const ProcessResult entry = run(desktop_validate, {host::to_qstring(desktop)});
    EXPECT_EQ(entry.exit_code, 0) << entry.out << entry.err;
    // Silence is required as well as success, as desktop-file-validate can print warnings and
    // hints and still exit with 0.
    EXPECT_EQ(entry.out + entry.err, "");

    const QString appstreamcli = tool("appstreamcli", "appstream");
    ASSERT_FALSE(appstreamcli.isEmpty());
    // --no-net keeps appstreamcli from looking up the web addresses in the metadata, so the result
    // doesn't depend on a connection.
    const ProcessResult component =
        run(appstreamcli, {"validate", "--no-net", host::to_qstring(metainfo)});
    EXPECT_EQ(component.exit_code, 0) << component.out << component.err;

    // Whole lines, so that each key is compared with its full value: "Exec=kpa-bundler --x" would
    // not pass for "Exec=kpa-bundler", as it would in a plain text search.
    const std::set<std::string> keys = [&] {
        const std::vector<std::string> lines = lines_of(test::read_file(desktop));
        return std::set<std::string>(lines.begin(), lines.end());
    }();
    for (const char* line : {"Type=Application", "Name=KPA Bundler", "Exec=kpa-bundler",
                             "Icon=kpa-bundler", "Categories=Development;", "Terminal=false"}) {
        EXPECT_TRUE(keys.contains(line)) << line;
    }
    EXPECT_TRUE(std::any_of(keys.begin(), keys.end(),
                            [](const std::string& key) { return key.starts_with("Comment="); }));

    const std::string component_text = test::read_file(metainfo);
    // Stops at the opening quote of the date, which has to be present but may hold any value.
    EXPECT_TRUE(contains(component_text, "<release version=\"" + version + "\" date=\""))
        << component_text;
    EXPECT_TRUE(contains(component_text, "<caption>")) << component_text;
    EXPECT_TRUE(contains(component_text, "<launchable type=\"desktop-id\">" + app_id + ".desktop"))
        << component_text;

    // Each PNG is the size its folder names, the scalable one an SVG.
    for (unsigned size : {16u, 22u, 24u, 32u, 48u, 64u, 128u, 256u, 512u}) {
        const std::string name = std::to_string(size) + "x" + std::to_string(size);
        const std::pair<unsigned, unsigned> found = png_size(test::read_file(
            installed("usr/share/icons/hicolor/" + name + "/apps/kpa-bundler.png")));
        // A file that is no PNG gives {0, 0}, which equals none of the sizes, so it fails here as
        // well.
        EXPECT_EQ(found, std::make_pair(size, size)) << name;
    }
    EXPECT_TRUE(contains(
        test::read_file(installed("usr/share/icons/hicolor/scalable/apps/kpa-bundler.svg")),
        "<svg "));
}

TEST_F(UnpackedPackage, DocumentationNamesTheLicencesAndThisRelease) {
    const std::string copyright = test::read_file(installed("usr/share/doc/kpa-bundler/copyright"));
    EXPECT_TRUE(copyright.starts_with(
        "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"));
    for (const char* part : {"Copyright: 2026 The KPA Bundler developers",
                             "Files: node_modules/@pybricks/mpy-cross-v6/*", "The Pybricks Authors",
                             "Files: node_modules/@micropython/micropython-webassembly-pyscript/*",
                             "Damien P. George", "MicroPython v1.19.1", "License: Expat\n"}) {
        EXPECT_TRUE(contains(copyright, part)) << part;
    }

    const QString gzip = tool("gzip", "gzip");
    ASSERT_FALSE(gzip.isEmpty());
    // --stdout sends the text to the pipe and leaves the .gz file in place.
    const ProcessResult changelog =
        run(gzip, {"--decompress", "--stdout",
                   host::to_qstring(installed("usr/share/doc/kpa-bundler/changelog.gz"))});
    ASSERT_EQ(changelog.exit_code, 0) << changelog.err;
    // A Debian changelog has its newest entry first, so matching the very start shows that the
    // latest entry is for this version.
    EXPECT_TRUE(changelog.out.starts_with("kpa-bundler (" + version + ") ")) << changelog.out;
}

TEST_F(UnpackedPackage, ManualPageRendersEveryCommandAndOption) {
    const QString man = tool("man", "man-db");
    ASSERT_FALSE(man.isEmpty());
    QProcessEnvironment environment = without_display();
    // A fixed width, so that line breaks don't vary with the caller's settings. The phrases below
    // are searched for as they stand, and one wrapped over two lines would not be found.
    environment.insert("MANWIDTH", "80");
    environment.insert("MAN_KEEP_FORMATTING", "");
    // man prefers MANPAGER to PAGER, so an inherited one would keep the `cat` set below from being
    // used.
    environment.remove("MANPAGER");
    environment.insert("PAGER", "cat");
    const ProcessResult page =
        run(man,
            {"--warnings", "--local-file",
             host::to_qstring(installed("usr/share/man/man1/kpa-bundler.1.gz"))},
            elsewhere_, environment);
    ASSERT_EQ(page.exit_code, 0) << page.err;
    // groff's own complaints about the roff, if any.
    EXPECT_EQ(page.err, "");
    for (const char* part :
         {"kpa-bundler bundle FOLDER [-o OUT] [--json]",
          "kpa-bundler check FOLDER [--json] [--strict]",
          "kpa-bundler list FOLDER|ARCHIVE.kpa [--json]", "kpa-bundler check ARCHIVE.kpa",
          "kpa-bundler diff A.kpa B.kpa [--json]", "kpa-bundler init FOLDER",
          "kpa-bundler restore FOLDER", "kpa-bundler try ARCHIVE|FOLDER", "kpa-bundler --version",
          "kpa-bundler --help", "DESKTOP USE", "EXIT STATUS", "SOURCE_DATE_EPOCH", "FILES",
          "MicroPython v1.19.1", version.c_str()}) {
        EXPECT_TRUE(contains(page.out, part)) << part << " not in\n" << page.out;
    }
}

TEST_F(UnpackedPackage, ProgramAndCompilerRunFromTheUnpackedRoot) {
    // Started from "/", so the program can't find its compiler or the port through the working
    // directory.
    const ProcessResult shown = run(program(), {"--version"}, "/");
    ASSERT_EQ(shown.exit_code, 0) << shown.err;
    const std::vector<std::string> lines = lines_of(shown.out);
    // An ASSERT, because the lines are indexed below. lines_of adds no empty last entry for the
    // final newline, so three printed lines count as three.
    ASSERT_EQ(lines.size(), 3u) << shown.out;
    EXPECT_EQ(lines[0], "kpa-bundler " + version);
    EXPECT_TRUE(lines[1].starts_with("compiler: MicroPython v1.19.1")) << lines[1];
    EXPECT_TRUE(lines[2].starts_with("try: MicroPython ")) << lines[2];

    // The package's own compiler, called as the tool calls it, from a folder that holds none.
    const fs::path source = elsewhere_ / "app.py";
    test::write_file(source, "def tick(n):\n    return n + 1\n");
    // Only the file name comes from the test support's compiler; the folder is the unpacked one,
    // so this runs the packaged copy.
    const fs::path compiler =
        installed("usr/share/kpa-bundler/mpy-cross") / test::mpy_cross_program().filename();
    const ProcessResult compiled =
        run(host::to_qstring(compiler), {host::to_qstring(source)}, elsewhere_);
    ASSERT_EQ(compiled.exit_code, 0) << compiled.err;
    // The compiled file is expected beside the source, which is also the working directory. It
    // must open with 'M' and the byte 6, the same two bytes that BundlesAFolderFromTheCommandLine
    // reads as "4d06".
    EXPECT_TRUE(test::read_file(elsewhere_ / "app.mpy").starts_with("M\x06"));
}

// try's runner and port, found beside the unpacked program, under a path with a space and a
// non-ASCII letter that the sandbox binds.
TEST_F(UnpackedPackage, TriesAnArchiveFromTheUnpackedRoot) {
    const QString python = tool("python3", "python3");
    ASSERT_FALSE(python.isEmpty());
    const fs::path archive = elsewhere_ / "clock.kpa";
    // Builds the archive with Python's zipfile, so this test doesn't depend on `bundle`. Two
    // layers of escapes apply: "\n" ends a line of the script, while "\\n" reaches Python as \n
    // and becomes a line break inside the archived file.
    const ProcessResult zipped = run(
        python, {"-c",
                 "import sys, zipfile\n"
                 "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                 "    z.writestr('clock/__init__.py', 'import machine\\nprint(\"ticking\")\\n')\n",
                 host::to_qstring(archive)});
    ASSERT_EQ(zipped.exit_code, 0) << zipped.err;
    const ProcessResult tried = run(program(), {"try", host::to_qstring(archive)}, elsewhere_);
    EXPECT_EQ(tried.exit_code, 0) << tried.out << tried.err;
    EXPECT_TRUE(contains(tried.out, "clock: imported on MicroPython ")) << tried.out;
    EXPECT_TRUE(contains(tried.out, "needs on the device: machine")) << tried.out;
    // What the tried code prints is expected on the error stream, apart from the report on
    // standard output.
    EXPECT_TRUE(contains(tried.err, "ticking")) << tried.err;
}

// Needs the command line's `bundle`: skipped, saying so, until `--help` lists it.
TEST_F(UnpackedPackage, BundlesAFolderFromTheCommandLine) {
    const ProcessResult help = run(program(), {"--help"}, elsewhere_);
    if (help.exit_code != 0 || !contains(help.out + help.err, "bundle")) {
        GTEST_SKIP() << "this kpa-bundler has no `bundle` command yet (`--help` does not list it)";
    }

    const fs::path package = dir_ / "work" / "clock";
    test::write_file(package / "__init__.py", "from . import app\n");
    test::write_file(package / "app.py", "def tick(n):\n    return n + 1\n");
    test::write_file(package / "icon.png", "\x89PNG");
    test::write_file(package / "manifest.yml", test::clock_manifest);
    // Taken before bundling and compared after it: the command must leave its input folder as it
    // was, with no compiled files beside the sources. The archive goes to elsewhere_, outside the
    // folder being compared.
    const test::Snapshot before = test::snapshot(package);
    const fs::path archive = elsewhere_ / "out" / "clock.kpa";
    fs::create_directories(archive.parent_path());

    const ProcessResult bundled =
        run(program(), {"bundle", host::to_qstring(package), "-o", host::to_qstring(archive)},
            elsewhere_);
    ASSERT_EQ(bundled.exit_code, 0) << bundled.out << bundled.err;
    EXPECT_EQ(test::snapshot(package), before);

    const QString python = tool("python3", "python3");
    ASSERT_FALSE(python.isEmpty());
    // Prints each entry's name and its first two bytes in hex. A compiled app.py therefore shows
    // as "clock/app.mpy 4d06", 4d being 'M' and 06 the version.
    const char* const script =
        "import sys, zipfile\n"
        "with zipfile.ZipFile(sys.argv[1]) as z:\n"
        "    for i in z.infolist():\n"
        "        print(i.filename, z.read(i)[:2].hex())\n";
    const ProcessResult entries = run(python, {"-c", script, host::to_qstring(archive)});
    ASSERT_EQ(entries.exit_code, 0) << entries.err;
    const std::vector<std::string> lines = lines_of(entries.out);
    const std::set<std::string> found(lines.begin(), lines.end());
    // MicroPython's .mpy header: 'M', then the bytecode version.
    for (const char* compiled :
         {"clock/__init__.mpy 4d06", "clock/app.mpy 4d06", "clock/manifest.mpy 4d06"}) {
        EXPECT_TRUE(found.contains(compiled)) << compiled << " not in\n" << entries.out;
    }
    // The manifest is expected twice, compiled and as YAML. For the YAML only the name is checked;
    // the space after it marks the end of the name.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.starts_with("clock/manifest.yml ");
    })) << entries.out;

    // Every option `--help` names is in the manual page.
    const QString man = tool("man", "man-db");
    ASSERT_FALSE(man.isEmpty());
    QProcessEnvironment environment = without_display();
    environment.insert("PAGER", "cat");
    const ProcessResult page = run(
        man, {"--local-file", host::to_qstring(installed("usr/share/man/man1/kpa-bundler.1.gz"))},
        elsewhere_, environment);
    // Matches one or two dashes and a lower-case word, such as "-o" or "--json". The lookbehind
    // rejects a dash that follows a word character or another dash, so "kpa-bundler" gives no
    // "-bundler" and "--json" is not found again as "-json".
    const QRegularExpression option("(?<![\\w-])--?[a-z][a-z-]*");
    for (auto it = option.globalMatch(QString::fromStdString(help.out + help.err)); it.hasNext();) {
        const std::string name = it.next().captured().toStdString();
        EXPECT_TRUE(contains(page.out, name)) << name << " is in --help but not in the manual";
    }
}

}  // namespace
}  // namespace kpa::packaging
