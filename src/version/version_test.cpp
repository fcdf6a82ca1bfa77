#include "version/version.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <string>
#include <vector>

#include "host/paths.h"
#include "support/test_support.h"

namespace kpa::version {
namespace {

// The lines of `text`, without their line ends.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return lines;
}

// Where there is no window system at all, as in a CI job or over ssh.
TEST(Version, PrintsTheProgramAndItsCompilerWithoutADisplay) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        environment.remove(name);
    }
    QProcess tool;
    tool.setProcessEnvironment(environment);
    tool.start(QString(KPA_BUNDLER), {"--version"});
    ASSERT_TRUE(tool.waitForFinished(30000)) << tool.errorString().toStdString();
    ASSERT_EQ(tool.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(tool.exitCode(), 0);
    EXPECT_EQ(tool.readAllStandardError().toStdString(), "");

    const std::vector<std::string> lines = lines_of(tool.readAllStandardOutput().toStdString());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "kpa-bundler " KPA_PROJECT_VERSION);
    EXPECT_EQ(lines[1], "compiler: MicroPython v1.19.1 (mpy-cross emitting mpy v6)");
    EXPECT_EQ(lines[2],
              "try: MicroPython " + std::string(try_micropython_version) + " (WebAssembly port)");
}

// The description must be the carried compiler's own: a newer compiler package pinned without
// changing it would make the tool name the wrong MicroPython.
TEST(Version, NamesTheCompilerAsItsOwnVersionDoes) {
    const std::string script =
        "const MpyCross = require(process.argv[1]);\n"
        "MpyCross({arguments: ['--version'], inputFileContents: Buffer.alloc(0),\n"
        "  wasmBinary: require('fs').readFileSync(process.argv[2]),\n"
        "  callback: (status, mpy, out, err) => {\n"
        "    process.stdout.write(out.join('\\n') + '\\n'); process.exitCode = status; }});\n";
    const std::filesystem::path build =
        test::source_dir() / "node_modules" / "@pybricks" / "mpy-cross-v6" / "build";
    const test::ProcessResult compiler = test::run_process(
        host::from_utf8(KPA_NODE_PROGRAM),
        {"-e", QString::fromStdString(script), "--", host::to_qstring(build / "mpy-cross-v6.js"),
         host::to_qstring(build / "mpy-cross-v6.wasm")});
    ASSERT_EQ(compiler.exit_code, 0) << compiler.err;

    // "MicroPython v1.19.1-22-g023736615 on 2022-07-06; mpy-cross emitting mpy v6": a release
    // and the commits after it, then the build date.
    const std::string& out = compiler.out;
    const std::string release(compiler_micropython_version);
    ASSERT_TRUE(out.starts_with(release)) << out;
    ASSERT_GT(out.size(), release.size());
    EXPECT_TRUE(out[release.size()] == '-' || out[release.size()] == ' ') << out;
    EXPECT_TRUE(out.ends_with("; " + std::string(compiler_description) + "\n")) << out;
}

}  // namespace
}  // namespace kpa::version
