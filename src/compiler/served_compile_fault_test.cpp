// The tool's own compiles over the server when the server is killed or stalls, and when the place
// of a source's output is taken: the run compiles on without it, a stop and the time limit hold,
// and nothing is written through.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QThread>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "compiler/mpy_cross_compiler.h"
#include "host/paths.h"
#include "support/proc_processes.h"
#include "support/test_support.h"

namespace kpa::compiler {
namespace {

namespace fs = std::filesystem;

// The compile server this process started; 0 when none runs.
pid_t server_process() { return static_cast<pid_t>(test::compile_server_child()); }

bool ended(pid_t pid) {
    const QDeadlineTimer deadline(20000);
    while (!deadline.hasExpired()) {
        if (test::has_ended(pid)) {
            return true;
        }
        QThread::msleep(10);
    }
    return false;
}

// A compiler folder of the test's own, whose program a test may take away.
class ServedFault : public ::testing::Test {
protected:
    void SetUp() override {
        fs::copy(test::mpy_cross_program().parent_path(), compilers_, fs::copy_options::recursive);
        fs::create_directories(sources_);
    }

    CompileResult compile(MpyCrossCompiler& compiler, const std::string& name,
                          const CompileStop& stop) {
        fs::create_directories((sources_ / name).parent_path());
        test::write_file(sources_ / name, "def f(n):\n    return n * 2\n");
        return compiler.compile(sources_ / name, stop);
    }

    std::optional<std::string> compiled(const std::string& name) const {
        const fs::path path = sources_ / name;
        return fs::exists(path) ? std::optional(test::read_file(path)) : std::nullopt;
    }

    test::TempDir dir_;
    const fs::path compilers_ = dir_ / "mpy-cross";
    const fs::path program_ = compilers_ / test::mpy_cross_program().filename();
    const fs::path sources_ = dir_ / "sources";
    const CompileStop go_on_{false};
};

// Killed between two compiles: the next one compiles by itself, and once tended the compiler
// serves from a second server.
TEST_F(ServedFault, KilledServerCostsNoCompile) {
    MpyCrossCompiler compiler(program_, 2);
    compiler.tend();
    ASSERT_TRUE(compile(compiler, "a/m.py", go_on_).succeeded);
    const std::optional<std::string> expected = compiled("a/m.mpy");
    ASSERT_TRUE(expected && expected->starts_with("M\x06"));

    const pid_t first = server_process();
    ASSERT_GT(first, 0);
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ASSERT_TRUE(ended(first));
    const CompileResult after_kill = compile(compiler, "b/m.py", go_on_);
    EXPECT_TRUE(after_kill.succeeded) << after_kill.description;
    EXPECT_EQ(compiled("b/m.mpy"), expected);

    compiler.tend();
    const pid_t second = server_process();
    EXPECT_GT(second, 0);
    EXPECT_NE(second, first);
    // Only the second server can compile now.
    fs::remove(program_);
    const CompileResult restarted = compile(compiler, "c/m.py", go_on_);
    EXPECT_TRUE(restarted.succeeded) << restarted.description;
    EXPECT_EQ(compiled("c/m.mpy"), expected);
}

// A server that takes requests and never answers: a stop ends the compile, and so does its time
// limit, long before the server's own waits would let the program compile it by itself.
TEST_F(ServedFault, StopAndTimeLimitHoldWhileTheServerStalls) {
    struct Case {
        const char* name;
        std::optional<std::chrono::milliseconds> limit;
        bool stopped;
        std::string description;
    };
    for (const Case& c : {Case{"stopped", std::nullopt, true, "stopped"},
                          Case{"past its limit", std::chrono::milliseconds(300), false,
                               host::to_utf8(program_) + " did not finish in 1 s"}}) {
        SCOPED_TRACE(c.name);
        MpyCrossCompiler compiler(program_, 2, c.limit);
        compiler.tend();
        const pid_t server = server_process();
        ASSERT_GT(server, 0);
        ASSERT_EQ(::kill(server, SIGSTOP), 0);
        CompileStop stop{false};
        std::thread stopper([&] {
            if (c.stopped) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                stop = true;
            }
        });
        const CompileResult result = compile(compiler, "a/m.py", stop);
        stopper.join();
        ::kill(server, SIGCONT);
        EXPECT_FALSE(result.succeeded);
        EXPECT_FALSE(result.rejected);
        EXPECT_EQ(result.description, c.description);
        EXPECT_FALSE(compiled("a/m.mpy"));
    }
}

// Whatever stands where the output goes, a link to another file included, stays as it is, and
// the compile fails as the program's does.
TEST_F(ServedFault, OutputIsOnlyEverANewFile) {
    MpyCrossCompiler compiler(program_, 2);
    compiler.tend();
    test::write_file(sources_ / "victim.txt", "someone else's");
    fs::create_symlink(sources_ / "victim.txt", sources_ / "x.mpy");
    fs::create_symlink(sources_ / "nowhere.txt", sources_ / "y.mpy");
    test::write_file(sources_ / "z.mpy", "already here");
    for (const char* source : {"x.py", "y.py", "z.py"}) {
        SCOPED_TRACE(source);
        const CompileResult result = compile(compiler, source, go_on_);
        EXPECT_FALSE(result.succeeded);
        EXPECT_NE(result.description.find("cannot write"), std::string::npos) << result.description;
    }
    EXPECT_EQ(test::read_file(sources_ / "victim.txt"), "someone else's");
    EXPECT_TRUE(fs::is_symlink(sources_ / "x.mpy"));
    EXPECT_FALSE(fs::exists(sources_ / "nowhere.txt"));
    EXPECT_EQ(test::read_file(sources_ / "z.mpy"), "already here");
}

}  // namespace
}  // namespace kpa::compiler
