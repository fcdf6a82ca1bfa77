// The compile server on this host's own endpoint (a Unix-domain socket, a named pipe on Windows)
// with the real compiler program and Node.js: what it compiles, for the program or for the tool's
// own compile threads, is byte for byte what the compiler gives on Linux, and nothing answers on
// the endpoint once the server's object is gone.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client_protocol.h"
#include "compiler/compile_endpoint.h"
#include "compiler/compile_server.h"
#include "compiler/mpy_cross_compiler.h"
#include "host/paths.h"
#include "support/test_support.h"

namespace kpa::compiler {
namespace {

namespace fs = std::filesystem;

// What mpy-cross gives on Linux for `source` saved as "zeit é.py".
const std::string source =
    "import time\n\nGREETING = \"gr\xc3\xbc\xc3\x9f dich\"\n\nclass Tick:\n    def next(self, "
    "n):\n        return n + 1.5\n";
const std::string compiled_on_linux =
    QByteArray::fromHex(
        "4d06001f0b02147a65697420c3a92e7079000f0874696d6500085469636b008169104752454554494e47002f2d"
        "358213026e00050b6772c3bcc39f2064696368000803312e358154100601464480511b02160223001605543200"
        "100334021603516301811c0006036840110616071003160832001604516301601a0a04090a6060b12301f263")
        .toStdString();

// Compiles `text` as `folder`/`name` with the program at `program`.
test::ProcessResult compile(const fs::path& program, const fs::path& folder,
                            const std::string& name, const std::string& text,
                            const QProcessEnvironment& environment) {
    fs::create_directories(folder);
    test::write_file(folder / host::from_utf8(name), text);
    return test::run_process(program, {host::to_qstring(folder / host::from_utf8(name))}, {},
                             120000, environment);
}

TEST(ServedCompile, TheServerCompilesOverItsEndpointAsTheCompilerDoesOnLinux) {
    // A compiler folder of the test's own, whose launcher goes once the server is up: from then
    // on only the server can compile.
    test::TempDir dir;
    const fs::path compilers = dir / "mpy-cross";
    fs::copy(test::mpy_cross_program().parent_path(), compilers, fs::copy_options::recursive);
    const fs::path program = compilers / test::mpy_cross_program().filename();
    const fs::path sources = dir / host::from_utf8("a folder ünï");

    QProcessEnvironment environment;
    {
        CompileServer server(program, 2);
        environment = server.environment();
        const std::string address = environment.value(compile_server_socket_variable).toStdString();
        ASSERT_FALSE(address.empty());
#ifdef _WIN32
        EXPECT_TRUE(mpy_cross::is_local_pipe_name(address)) << address;
#endif
        fs::remove(compilers / "launcher.cjs");

        const test::ProcessResult good =
            compile(program, sources, "zeit é.py", source, environment);
        EXPECT_EQ(good.exit_code, 0) << good.err;
        EXPECT_EQ(test::read_file(sources / host::from_utf8("zeit é.mpy")), compiled_on_linux);

        const test::ProcessResult bad =
            compile(program, sources, "bad.py", "x = 1\ndef f(:\n", environment);
        EXPECT_NE(bad.exit_code, 0);
        EXPECT_NE(bad.err.find("line 2"), std::string::npos) << bad.err;
        EXPECT_FALSE(fs::exists(sources / "bad.mpy"));
    }
    // The server has gone with its object: the program falls back to its launcher, gone too.
    const test::ProcessResult after = compile(program, sources, "late.py", "Y = 2\n", environment);
    EXPECT_NE(after.exit_code, 0);
    EXPECT_NE(after.err.find("launcher.cjs"), std::string::npos) << after.err;
    EXPECT_FALSE(fs::exists(sources / "late.mpy"));
}

// A server on this host's own endpoint that takes each request and then stalls, breaks off or
// answers in another framing, run by the Node.js the compiler uses.
const char* const stand_in_script = R"(
const net = require('net');
const [address, behaviour] = process.argv.slice(1);
const server = net.createServer((connection) => {
    connection.on('error', () => {});
    connection.once('data', () => {
        if (behaviour === 'breaks off') connection.destroy();
        if (behaviour === 'lies') connection.end('KPT1KPA2' + 'x'.repeat(64));
    });
});
server.listen(address, () => process.stdout.write('ready\n'));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
)";

TEST(ServedCompile, AServerThatStallsBreaksOffOrLiesCostsOneWaitAndTheSourceCompilesByItself) {
    const fs::path program = test::mpy_cross_program();
    const QString folder = host::to_qstring(program.parent_path());
    QString node = QStandardPaths::findExecutable(QStringLiteral("node"), {folder});
    if (node.isEmpty()) {
        node = QStandardPaths::findExecutable(QStringLiteral("node"));
    }
    ASSERT_FALSE(node.isEmpty());
    test::TempDir dir;
    for (const char* behaviour : {"stalls", "breaks off", "lies"}) {
        SCOPED_TRACE(behaviour);
        const std::unique_ptr<ServerEndpoint> endpoint = ServerEndpoint::make();
        ASSERT_TRUE(endpoint);
        const QString address = host::to_qstring(endpoint->address());
        QProcess stand_in;
        stand_in.start(node, {QStringLiteral("-e"), QString::fromUtf8(stand_in_script), address,
                              QString::fromUtf8(behaviour)});
        ASSERT_TRUE(stand_in.waitForStarted(30000));
        ASSERT_TRUE(stand_in.waitForReadyRead(30000));
        ASSERT_EQ(stand_in.readAllStandardOutput(), "ready\n");

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(compile_server_socket_variable, address);
        environment.insert(compile_server_key_variable, QString(64, QLatin1Char('k')));
        environment.insert(compile_server_times_variable, QStringLiteral("300 300 0"));
        const fs::path sources = dir / behaviour;
        const test::ProcessResult result =
            compile(program, sources, "zeit é.py", source, environment);
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(test::read_file(sources / host::from_utf8("zeit é.mpy")), compiled_on_linux);

        stand_in.closeWriteChannel();
        if (!stand_in.waitForFinished(10000)) {
            stand_in.kill();
            stand_in.waitForFinished(-1);
        }
    }
}

// What the tool's compile says of `name`, holding `text`, in `folder`, with the .mpy it wrote
// (taken away again, so that the next compile of the name writes afresh).
struct Compiled {
    CompileResult result;
    std::optional<std::string> bytes;
};

Compiled compile_with(MpyCrossCompiler& compiler, const fs::path& folder, const std::string& name,
                      const std::string& text) {
    const fs::path path = folder / host::from_utf8(name);
    test::write_file(path, text);
    const CompileStop stop{false};
    Compiled compiled{compiler.compile(path, stop), std::nullopt};
    const fs::path output = host::from_utf8(mpy_cross::compiled_path(host::to_utf8(path)));
    if (fs::exists(output)) {
        compiled.bytes = test::read_file(output);
        fs::remove(output);
    }
    return compiled;
}

TEST(ServedCompile, TheToolsOwnCompilesOverTheServerEndAsTheProgramsDo) {
    // A compiler folder of the test's own, whose program goes once the server is up: from then on
    // only the tool's own compiles over the server can succeed.
    test::TempDir dir;
    const fs::path compilers = dir / "mpy-cross";
    fs::copy(test::mpy_cross_program().parent_path(), compilers, fs::copy_options::recursive);
    const fs::path program = compilers / test::mpy_cross_program().filename();
    const fs::path sources = dir / host::from_utf8("a folder ünï");
    fs::create_directories(sources);
    struct Case {
        std::string name;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"zeit é.py", source},        {"empty.py", ""},
        {"notes.txt", "N = 1\n"},     {"broken.py", "x = 1\ndef f(:\n    pass\n"},
        {"outside.py", "return 1\n"},
    };

    // Never tended: no server, each source one call of the program.
    MpyCrossCompiler by_program(program, 2);
    std::vector<Compiled> expected;
    for (const Case& c : cases) {
        expected.push_back(compile_with(by_program, sources, c.name, c.text));
    }
    ASSERT_EQ(expected[0].bytes, compiled_on_linux);
    ASSERT_FALSE(expected[3].result.succeeded);

    MpyCrossCompiler served(program, 2);
    served.tend();
    fs::remove(program);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const Compiled compiled = compile_with(served, sources, cases[i].name, cases[i].text);
        EXPECT_EQ(compiled.bytes, expected[i].bytes);
        EXPECT_EQ(compiled.result.succeeded, expected[i].result.succeeded);
        EXPECT_EQ(compiled.result.rejected, expected[i].result.rejected);
        EXPECT_EQ(compiled.result.description, expected[i].result.description);
        EXPECT_EQ(compiled.result.output, expected[i].result.output);
        EXPECT_EQ(compiled.result.diagnostics, expected[i].result.diagnostics);
        EXPECT_EQ(compiled.result.line, expected[i].result.line);
    }
}

}  // namespace
}  // namespace kpa::compiler
