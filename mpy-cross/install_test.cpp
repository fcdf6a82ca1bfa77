/*
 * Installs the build tree into a temporary folder and checks that the compile stage works from
 * there, on a small package whose path holds a space and a non-ASCII letter. Both tests copy the
 * probe into a bin folder, run it as a child process, compare the compiler path it prints and then
 * look at the compiled files. They differ in where the compiler must be found: in the staged share
 * folder, or from the working folder.
 */
#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>

#include "compiler/mpy_cross_locator.h"
#include "host/paths.h"
#include "support/test_support.h"

namespace kpa::test {
namespace {

namespace fs = std::filesystem;

// `cmake --install` of this build tree under /usr, staged in `destdir`.
void stage_install(const fs::path& destdir) {
    QProcess cmake;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // DESTDIR goes in front of the prefix, so the files land in destdir/usr and the machine's own
    // /usr stays untouched.
    environment.insert("DESTDIR", host::to_qstring(destdir));
    cmake.setProcessEnvironment(environment);
    cmake.start(QString(KPA_CMAKE_COMMAND),
                {"--install", host::to_qstring(binary_dir()), "--prefix", "/usr"});
    // A failed ASSERT returns from this function only, so the caller has to wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_TRUE(cmake.waitForFinished(120000)) << cmake.errorString().toStdString();
    ASSERT_EQ(cmake.exitStatus(), QProcess::NormalExit);
    ASSERT_EQ(cmake.exitCode(), 0) << cmake.readAllStandardError().toStdString();
}

class StagedInstall : public ::testing::Test {
protected:
    void SetUp() override {
        write_file(package_ / "__init__.py", "from . import app\n");
        write_file(package_ / "app.py", "def tick(n):\n    return n + 1\n");
        write_file(package_ / "icon.png", "\x89PNG");
        fs::create_directories(work_);
        fs::create_directories(elsewhere_);
    }

    // Runs a copy of the probe from `bin_folder` in `working_dir`.
    ProcessResult run_probe(const fs::path& bin_folder, const fs::path& working_dir) {
        const fs::path probe = bin_folder / "kpa_install_probe";
        fs::copy_file(host::from_utf8(KPA_INSTALL_PROBE), probe,
                      fs::copy_options::overwrite_existing);
        return run_process(probe,
                           {host::to_qstring(dir_ / "events.jsonl"), host::to_qstring(package_),
                            host::to_qstring(work_)},
                           working_dir);
    }

    void expect_compiled() {
        const std::string init = read_file(work_ / "__init__.mpy");
        EXPECT_TRUE(init.starts_with("M\x06")) << init;
        EXPECT_TRUE(read_file(work_ / "app.mpy").starts_with("M\x06"));
        // The archive takes it from the package itself.
        EXPECT_FALSE(fs::exists(work_ / "icon.png"));
        // The probe tells its frontend something only after a CompileError, so an events file here
        // would mean that a compile had failed.
        EXPECT_FALSE(fs::exists(dir_ / "events.jsonl"));
    }

    TempDir dir_;
    const fs::path package_ = dir_ / host::from_utf8("pkg ü") / "clock";
    // This has to be the plan's own work folder, because the probe compiles there whatever third
    // argument it gets. It is built from package_, which must stay declared before it.
    const fs::path work_ = package_ / "temp_mpy";
    const fs::path elsewhere_ = dir_ / "elsewhere";
};

TEST_F(StagedInstall, InstalledToolFindsAndRunsItsOwnCompiler) {
    const fs::path destdir = dir_ / host::from_utf8("stage 'ü'");
    ASSERT_NO_FATAL_FAILURE(stage_install(destdir));
    const fs::path prefix = destdir / "usr";
    const fs::path builds = prefix / "share" / "kpa-bundler" / "mpy-cross";
    EXPECT_TRUE(fs::is_regular_file(prefix / "bin" / "kpa-bundler"));
    // This host's program; the other hosts' come from their own builds.
    EXPECT_NE(
        fs::status(builds / mpy_cross_program().filename()).permissions() & fs::perms::owner_exec,
        fs::perms::none);
    for (const char* script : {"launcher.cjs", "compiler.cjs", "compile_server.cjs"}) {
        EXPECT_TRUE(fs::is_regular_file(builds / script)) << script;
    }

    // The staged tree holds all the compiler needs: nothing of the repository's is reachable.
    const ProcessResult result = run_probe(prefix / "bin", elsewhere_);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, host::to_utf8(builds / mpy_cross_program().filename()) + "\n");
    expect_compiled();
}

TEST_F(StagedInstall, ToolOutsideAnInstallUsesTheWorkingFolder) {
    const fs::path bin = dir_ / "build" / "bin";
    fs::create_directories(bin);
    // Nothing but bin exists under build, so there is no share folder to find and the lookup has
    // to start from the working folder.
    const ProcessResult result = run_probe(bin, compiler_base());
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, host::to_utf8(mpy_cross_program()) + "\n");
    expect_compiled();
}

}  // namespace
}  // namespace kpa::test
