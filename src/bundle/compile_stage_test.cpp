#include "bundle/compile_stage.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QJsonObject>
#include <cerrno>
#include <cstring>
#include <optional>

#include "bundle/outcome.h"
#include "driver/scripted_frontend.h"
#include "host/error.h"
#include "host/paths.h"
#include "support/event_log.h"
#include "support/test_support.h"

namespace kpa::test {
namespace {

namespace fs = std::filesystem;
using bundle::convert_py_to_mpy;

// The host whose row of the compiler table names the staged compiler program for this machine.
host::HostIdentity launcher_host() {
    return {"Linux", mpy_cross_program().filename() == "mpy-cross-linux-arm" ? "armv7l" : "x86_64"};
}

const host::HostIdentity fake_host{"Linux", "x86_64"};

struct Notice {
    std::string op;
    std::string title;
    std::string text;
};

class CompileStage : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(work_); }

    // The run's call: the work folder inside the package is both the target and left out. A
    // source that does not compile is told the way the run tells it.
    bool convert(const host::HostIdentity& host, const fs::path& base_path) {
        try {
            convert_py_to_mpy(bundle::plan_bundle(package_, {}, bundle::ManifestModule::none), host,
                              base_path);
            return true;
        } catch (const bundle::CompileError& failure) {
            ScriptedFrontend frontend({events_, std::nullopt, std::nullopt});
            bundle::tell(frontend,
                         {bundle::RunEnd::compile_failed, failure.description(), failure.source()});
            return false;
        }
    }
    bool convert_with_launcher() { return convert(launcher_host(), compiler_base()); }

    // A compiler of the test's own, in a base folder of its own, under the linux x86_64 name.
    fs::path fake_compiler(const std::string& script) {
        const fs::path program = fake_base_ / "mpy-cross" / "mpy-cross-linux-x86_64";
        write_file(program, "#!/bin/sh\n" + script);
        fs::permissions(program, fs::perms::owner_all);
        return program;
    }

    std::vector<Notice> notices() const {
        std::vector<Notice> result;
        for (const QJsonObject& event : read_event_log(events_)) {
            result.push_back({event["op"].toString().toStdString(),
                              event["title"].toString().toStdString(),
                              event["text"].toString().toStdString()});
        }
        return result;
    }

    // The package's own content, without the work folder.
    Snapshot package_snapshot() const {
        Snapshot result = snapshot(package_);
        std::erase_if(result, [](const auto& item) {
            return item.first == "temp_mpy" || item.first.starts_with("temp_mpy/");
        });
        return result;
    }

    // What the compiler program makes of `source` under the same file name, compiled elsewhere by
    // hand, without a server.
    std::string compiled_alone(const fs::path& source) {
        TempDir scratch;
        const fs::path copy = scratch / source.filename();
        fs::copy_file(source, copy);
        const ProcessResult result = run_process(mpy_cross_program(), {host::to_qstring(copy)});
        EXPECT_EQ(result.exit_code, 0) << result.err;
        fs::path compiled = copy;
        compiled.replace_extension(".mpy");
        compiled_mode_ = fs::status(compiled).permissions();
        return read_file(compiled);
    }

    TempDir dir_;
    const fs::path events_ = dir_ / "events.jsonl";
    const fs::path package_ = dir_ / host::from_utf8("my 'pkg' ü") / "clock";
    const fs::path work_ = package_ / "temp_mpy";
    const fs::path fake_base_ = dir_ / "fake base";
    fs::perms compiled_mode_ = fs::perms::none;
};

TEST_F(CompileStage, WorkFolderHoldsTheCompiledSourcesAndThePackageIsOnlyRead) {
    write_file(package_ / "__init__.py", "from . import app\n");
    write_file(package_ / "manifest.py", "NAME = 'clock'\n");
    write_file(package_ / "manifest.yml", "name: clock\n");
    write_file(package_ / "app.py", "def tick(n):\n    return n + 1\n");
    write_file(package_ / "icon.png", std::string("\x89PNG\r\n\x1a\n\0\xff", 10));
    write_file(package_ / "NOTES.PY", "upper-case suffix: copied\n");
    write_file(package_ / host::from_utf8("zeit é.py"), "X = 'é'\n");
    write_file(package_ / "my file.txt", "spaced\n");
    write_file(package_ / "tools" / "run.sh", "#!/bin/sh\n");
    fs::permissions(package_ / "tools" / "run.sh", fs::perms::owner_all | fs::perms::group_read);
    write_file(package_ / "readonly.txt", "r\n");
    fs::permissions(package_ / "readonly.txt", fs::perms::owner_read | fs::perms::others_read);
    write_file(package_ / "precompiled" / "__init__.mpy", std::string("M\x06\0\x1f", 4));
    write_file(package_ / "lib" / "sub" / "deep.py", "D = 1\n");
    write_file(package_ / "lib" / "sub" / "data.bin", "\x01\x02");
    write_file(package_ / "temp_mpy_old" / "old.py", "OLD = 1\n");
    fs::create_directories(package_ / "empty");
    fs::create_directories(package_ / "empty too" / "inner");
    fs::create_directory_symlink(package_ / "lib", package_ / "lib link");
    fs::create_symlink("my file.txt", package_ / "file link.txt");
    const Snapshot before = package_snapshot();

    ASSERT_TRUE(convert_with_launcher());

    // Compiled files and created folders get the process's default modes; what is copied as it
    // is stays in the package, for the archive to read from there.
    const auto compiled = [&](const std::string& relative) {
        return Entry{false, compiled_alone(package_ / host::from_utf8(relative)), compiled_mode_};
    };
    TempDir scratch;
    fs::create_directory(scratch / "folder");
    const Entry folder{true, "", fs::status(scratch / "folder").permissions()};
    const Snapshot expected = {
        {"__init__.mpy", compiled("__init__.py")},
        {"manifest.mpy", compiled("manifest.py")},
        {"app.mpy", compiled("app.py")},
        {"zeit é.mpy", compiled("zeit é.py")},
        {"lib", folder},
        {"lib/sub", folder},
        {"lib/sub/deep.mpy", compiled("lib/sub/deep.py")},
        {"temp_mpy_old", folder},
        {"temp_mpy_old/old.mpy", compiled("temp_mpy_old/old.py")},
    };
    EXPECT_EQ(snapshot(work_), expected);
    EXPECT_EQ(package_snapshot(), before);
    EXPECT_TRUE(notices().empty());
}

TEST_F(CompileStage, CompilerFailureOnTheThirdSourceStopsTheWalk) {
    // One source per folder, so the walk's order does not hang on the listing order: a folder's
    // files come before its subfolders.
    write_file(package_ / "first.py", "A = 1\n");
    write_file(package_ / "data.txt", "top\n");
    write_file(package_ / "sub" / "second.py", "B = 2\n");
    const fs::path third = package_ / "sub" / "deeper" / host::from_utf8("drittes ü.py");
    write_file(third, "C = 3\ndef f(:\n    pass\n");
    write_file(package_ / "sub" / "deeper" / "more" / "fourth.py", "D = 4\n");
    write_file(package_ / "sub" / "deeper" / "more" / "after.txt", "not reached\n");
    const Snapshot before = package_snapshot();

    EXPECT_FALSE(convert_with_launcher());

    Snapshot landed = snapshot(work_);
    EXPECT_EQ(landed.size(), 3u);
    EXPECT_TRUE(landed.contains("first.mpy"));
    EXPECT_TRUE(landed.contains("sub"));
    EXPECT_TRUE(landed.contains("sub/second.mpy"));
    EXPECT_EQ(package_snapshot(), before);

    const std::vector<Notice> shown = notices();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].op, "show_error");
    EXPECT_EQ(shown[0].title, "Error");
    const std::string prefix = "Error converting " + host::to_utf8(third) + ": ";
    EXPECT_TRUE(shown[0].text.starts_with(prefix)) << shown[0].text;
    EXPECT_NE(
        shown[0].text.find(host::to_utf8(mpy_cross_program()) + " ended with exit status 1:\n"),
        std::string::npos)
        << shown[0].text;
    EXPECT_NE(shown[0].text.find("line 2\nSyntaxError: invalid syntax"), std::string::npos)
        << shown[0].text;
    // The compiler the tool carries names its MicroPython below what it said.
    EXPECT_TRUE(shown[0].text.ends_with(
        "SyntaxError: invalid syntax\n(compiled by the mpy-cross of " +
        std::string(KPA_COMPILER_MICROPYTHON) + ": sources must use its syntax)"))
        << shown[0].text;
}

TEST_F(CompileStage, CompilerKilledBySignalIsReported) {
    fake_compiler("echo 'mpy-cross: out of memory' >&2\nkill -KILL $$\n");
    write_file(package_ / "app.py", "A = 1\n");

    EXPECT_FALSE(convert(fake_host, fake_base_));

    const std::vector<Notice> shown = notices();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "Error");
    EXPECT_EQ(shown[0].text,
              "Error converting " + host::to_utf8(package_ / "app.py") + ": " +
                  host::to_utf8(fake_base_ / "mpy-cross" / "mpy-cross-linux-x86_64") +
                  " was ended by signal 9 (Killed):\nmpy-cross: out of memory");
    EXPECT_TRUE(!fs::exists(work_) || fs::is_empty(work_));
}

// The package's own x.mpy beside x.py never reaches the work folder and comes back unchanged,
// whatever the compiler does.
TEST_F(CompileStage, PackageOwnCompiledFileIsKeptAndNeverShipped) {
    struct Case {
        std::string name;
        std::string source;
        std::string fake;  // empty for the real compiler
        bool result;
        bool fresh_lands;
    };
    const std::vector<Case> cases = {
        {"compiled", "X = 1\n", "", true, true},
        {"syntax error", "def f(:\n", "", false, false},
        {"exit 0 without output", "X = 1\n", "exit 0\n", false, false},
    };
    const std::string stale("M\x06stale build\0\xfe", 15);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(package_);
        fs::create_directories(work_);
        write_file(package_ / "mod" / "x.py", c.source);
        write_file(package_ / "mod" / "x.mpy", stale);
        fs::permissions(package_ / "mod" / "x.mpy", fs::perms::owner_read);
        write_file(package_ / "mod" / "y.txt", "y\n");
        const Snapshot before = package_snapshot();

        bool result = false;
        if (c.fake.empty()) {
            result = convert_with_launcher();
        } else {
            fake_compiler(c.fake);
            result = convert(fake_host, fake_base_);
        }

        EXPECT_EQ(result, c.result);
        EXPECT_EQ(package_snapshot(), before);
        const fs::path landed = work_ / "mod" / "x.mpy";
        if (c.fresh_lands) {
            EXPECT_EQ(read_file(landed), compiled_alone(package_ / "mod" / "x.py"));
        } else {
            EXPECT_FALSE(fs::exists(landed));
        }
    }
}

// An archive without the module would say "successfully bundled" and lack it.
TEST_F(CompileStage, CompilerThatSucceedsWithoutItsOutputFailsThatSource) {
    const fs::path compiler = fake_compiler("exit 0\n");
    write_file(package_ / "b.txt", "b\n");
    write_file(package_ / "sub" / "a.py", "A = 1\n");
    const Snapshot before = package_snapshot();

    EXPECT_FALSE(convert(fake_host, fake_base_));

    const std::vector<Notice> shown = notices();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].op, "show_error");
    EXPECT_EQ(shown[0].text, "Error converting " + host::to_utf8(package_ / "sub" / "a.py") + ": " +
                                 host::to_utf8(compiler) + " reported success but wrote no " +
                                 host::to_utf8(package_ / "sub" / "a.mpy"));
    EXPECT_FALSE(fs::exists(work_ / "sub"));
    EXPECT_EQ(package_snapshot(), before);
}

TEST_F(CompileStage, FailuresTheStageDoesNotCatchNameTheirCause) {
    write_file(package_ / "app.py", "A = 1\n");
    const fs::path missing = fake_base_ / "mpy-cross" / "mpy-cross-linux-x86_64";
    // The reason is Qt's wording around the system's.
    const auto expect_not_started = [&](const std::string& reason) {
        try {
            convert(fake_host, fake_base_);
            ADD_FAILURE() << "no error";
        } catch (const host::Error& error) {
            const std::string message = error.what();
            EXPECT_TRUE(
                message.starts_with("Cannot start the compiler " + host::to_utf8(missing) + ": "))
                << message;
            EXPECT_TRUE(message.ends_with(reason)) << message;
        }
    };
    expect_not_started("No such file or directory");
    write_file(missing, "#!/bin/sh\nexit 0\n");
    expect_not_started("Permission denied");

    try {
        convert({"Linux", "i686"}, compiler_base());
        ADD_FAILURE() << "no error for an unsupported host";
    } catch (const host::Error& error) {
        EXPECT_STREQ(error.what(), "Unsupported Linux architecture");
    }
    EXPECT_TRUE(snapshot(work_).empty());

    // A dangling link cannot be copied to compile.
    fs::remove(package_ / "app.py");
    fs::create_symlink("gone.py", package_ / "dangling.py");
    try {
        convert_with_launcher();
        ADD_FAILURE() << "no error for a failed copy";
    } catch (const host::Error& error) {
        EXPECT_EQ(std::string(error.what()), "Cannot read " +
                                                 host::to_utf8(package_ / "dangling.py") +
                                                 ": No such file or directory");
    }
    EXPECT_TRUE(notices().empty());
}

// Passing over it would leave its files out of the archive without a word.
// For as long as it lives, the process's effective user is `user` (when there is one); root gets
// its own back at the end, the saved user being root.
class EffectiveUser {
public:
    explicit EffectiveUser(std::optional<uid_t> user) : switched_(user.has_value()) {
        if (switched_) {
            EXPECT_EQ(::seteuid(*user), 0) << std::strerror(errno);
        }
    }
    EffectiveUser(const EffectiveUser&) = delete;
    EffectiveUser& operator=(const EffectiveUser&) = delete;
    ~EffectiveUser() {
        if (switched_) {
            EXPECT_EQ(::seteuid(0), 0) << std::strerror(errno);
        }
    }

private:
    bool switched_;
};

// The plan's walk meets it before anything is compiled: the archive would lack it without a word.
TEST_F(CompileStage, UnlistableFolderIsAProblemOfThePlan) {
    write_file(package_ / "a.txt", "a\n");
    write_file(package_ / "locked" / "b.py", "B = 1\n");
    fs::permissions(package_ / "locked", fs::perms::none);
    // Root reads any folder: the walk then runs as nobody, who is refused like any user.
    const EffectiveUser nobody(geteuid() == 0 ? std::optional<uid_t>(65534) : std::nullopt);
    std::error_code denied;
    fs::directory_iterator probe(package_ / "locked", denied);
    if (!denied) {
        GTEST_SKIP() << "running with rights that read any folder";
    }

    const bundle::BundlePlan plan = bundle::plan_bundle(package_, {});
    ASSERT_EQ(plan.problems.size(), 1U);
    EXPECT_EQ(plan.problems[0].path, "locked/");
    EXPECT_EQ(plan.problems[0].message, "The folder cannot be read: Permission denied");
}

}  // namespace
}  // namespace kpa::test
