/*
 * Runs this host's mpy-cross program as a child process on small sources in temporary folders, and
 * checks its exit status, its messages and the .mpy file it leaves beside the source. One test
 * goes on to import the result in MicroPython, and the others cover odd names and bytes, a syntax
 * error, a missing Node.js, wrong arguments and a missing source.
 */
#include <gtest/gtest.h>

#include <QProcessEnvironment>

#include "host/paths.h"
#include "support/test_support.h"

namespace kpa::test {
namespace {

namespace fs = std::filesystem;

ProcessResult compile(const fs::path& source) {
    return run_process(mpy_cross_program(), {host::to_qstring(source)});
}

TEST(MpyCrossLauncher, CompilesAModuleThatImportsOnMicroPython) {
    TempDir dir;
    // Spaces, quotes and non-ASCII letters in both the folder and the file name.
    const fs::path package = dir / host::from_utf8("my pkg 'q\" ü") / "clock";
    const fs::path source = package / host::from_utf8("zeit é.py");
    write_file(package / "__init__.py", "");
    write_file(source, "GREETING = 'grüß'\ndef tick(n):\n    return n + 1\n");

    const ProcessResult result = compile(source);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.err, "");

    const fs::path compiled = package / host::from_utf8("zeit é.mpy");
    const std::string bytes = read_file(compiled);
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(bytes[0], 'M');
    EXPECT_EQ(bytes[1], 6);
    // The embedded source name is the base name only, never the developer's folders.
    EXPECT_NE(bytes.find("zeit \xC3\xA9.py"), std::string::npos);
    EXPECT_EQ(bytes.find("my pkg"), std::string::npos);

    // With the source gone, only the .mpy can satisfy the import.
    fs::remove(source);
    // A module name with a space cannot stand in an import statement, hence __import__. The
    // non-empty name list makes it return the submodule and not the top package clock.
    const ProcessResult run = run_micropython(
        "m = __import__('clock.zeit é', None, None, ['tick'])\n"
        "print(m.tick(41), m.GREETING == 'grüß')",
        {package});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "42 True\n");
}

TEST(MpyCrossLauncher, SyntaxErrorFailsWithDiagnosticAndNoOutput) {
    TempDir dir;
    const fs::path source = dir / "broken.py";
    write_file(source, "x = 1\ndef f(:\n    pass\n");

    const ProcessResult result = compile(source);
    EXPECT_NE(result.exit_code, 0);
    EXPECT_NE(result.err.find("SyntaxError"), std::string::npos) << result.err;
    // The bad def is the second line of the source, and the diagnostic names the file without its
    // folder.
    EXPECT_NE(result.err.find("\"broken.py\", line 2"), std::string::npos) << result.err;
    EXPECT_FALSE(fs::exists(dir / "broken.mpy"));
}

TEST(MpyCrossLauncher, SourceBytesAreReadAsTheyAre) {
    TempDir dir;
    // A name the compiler's own output naming would mangle, and Latin-1 bytes in a comment,
    // which are not valid UTF-8 and must not be re-encoded on the way in.
    const fs::path source = dir / "-my.pyfile.py";
    write_file(source, "# caf\xE9\nX = 1\n");

    const ProcessResult result = compile(source);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    // Only the last .py is the extension: changing the first one in -my.pyfile.py would give
    // -my.mpyfile.py.
    EXPECT_TRUE(fs::exists(dir / "-my.pyfile.mpy"));
}

// Without Node.js the program says so in one line, and writes nothing.
TEST(MpyCrossLauncher, NodeMissingIsSaidInOneLine) {
    TempDir dir;
    const fs::path source = dir / "app.py";
    write_file(source, "X = 1\n");
    fs::create_directories(dir / "bin");
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // With an inherited endpoint a running compile server could do the work, and the missing
    // Node.js would go unnoticed.
    environment.remove("KPA_MPY_CROSS_SOCKET");
    // The new bin folder is empty, so a search of the PATH finds no node.
    environment.insert("PATH", host::to_qstring(dir / "bin"));

    const ProcessResult result =
        run_process(mpy_cross_program(), {host::to_qstring(source)}, {}, 120000, environment);
    EXPECT_NE(result.exit_code, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              "mpy-cross: Node.js (`node`) is needed to run this compiler; install it\n");
    EXPECT_FALSE(fs::exists(dir / "app.mpy"));
}

TEST(MpyCrossLauncher, OtherCallsGetTheUsage) {
    // Neither no argument nor two make a valid call; the POSIX client tries the server for exactly
    // one and hands other calls to the launcher.
    for (const QStringList& arguments : {QStringList{}, QStringList{"a.py", "b.py"}}) {
        const ProcessResult result = run_process(mpy_cross_program(), arguments);
        EXPECT_EQ(result.exit_code, 2);
        EXPECT_EQ(result.err, "mpy-cross: usage: mpy-cross SOURCE.py\n");
    }
}

TEST(MpyCrossLauncher, MissingSourceFails) {
    TempDir dir;
    const ProcessResult result = compile(dir / "absent.py");
    EXPECT_NE(result.exit_code, 0);
    EXPECT_NE(result.err.find("absent.py"), std::string::npos) << result.err;
}

}  // namespace
}  // namespace kpa::test
