// The compile stage with many compiles at once, through a scripted stand-in for the compiler: what
// a source does is written in it, so that compiles end in an order the test chooses, without
// Node.js and without waiting for time to pass. The real compiler's runs are in
// compile_server_test and command_line_test.

#include "compiler/compile_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "bundle/bundle_plan.h"
#include "bundle/compile_stage.h"
#include "compiler/compiler.h"
#include "host/interrupt.h"
#include "host/paths.h"
#include "support/fake_compiler.h"
#include "support/test_support.h"

namespace kpa::compiler {
namespace {

namespace fs = std::filesystem;

// A source's text says what its compile does:
//   COPY              writes its output at once and succeeds (anything else does too);
//   FAIL              writes part of its output and fails at once;
//   FAIL_AFTER_LATER  writes part of its output and fails once a FAIL has failed;
//   BLOCK             writes part of its output and waits until it is no longer wanted.
class ScriptedCompiler final : public Compiler {
public:
    explicit ScriptedCompiler(unsigned jobs) : jobs_(jobs) {}

    unsigned jobs() const override { return jobs_; }
    fs::path program() const override { return "scripted-mpy-cross"; }

    CompileResult compile(const fs::path& source, const CompileStop& stop) override {
        const std::string text = read_file(source);
        const std::string name = host::to_utf8(source.stem());
        const fs::path output = source.parent_path() / (source.stem().string() + ".mpy");
        std::unique_lock lock(mutex_);
        ++in_flight_;
        most_in_flight_ = std::max(most_in_flight_, in_flight_);
        changed_.notify_all();
        lock.unlock();
        write_file(output, "M\x06");
        CompileResult result{true, {}, "compiled " + name + "\n", {}};
        if (text.starts_with("BLOCK")) {
            test::wait_until_stopped(stop);
            result = {false, "stopped", {}, {}};
            lock.lock();
            ++stopped_;
        } else if (text.starts_with("FAIL")) {
            lock.lock();
            if (text.starts_with("FAIL_AFTER_LATER")) {
                changed_.wait(lock, [&] { return failures_ > 0; });
            }
            ++failures_;
            result = {false, name + " ended with exit status 1", {}, name + ": SyntaxError\n"};
        } else {
            write_file(output, "M\x06" + text);
            lock.lock();
        }
        --in_flight_;
        changed_.notify_all();
        return result;
    }

    // Waits until `count` compiles run at once.
    void wait_for_in_flight(unsigned count) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return in_flight_ == count; });
    }

    unsigned most_in_flight() {
        const std::lock_guard lock(mutex_);
        return most_in_flight_;
    }
    unsigned stopped() {
        const std::lock_guard lock(mutex_);
        return stopped_;
    }

private:
    unsigned jobs_;
    std::mutex mutex_;
    std::condition_variable changed_;
    unsigned in_flight_ = 0;
    unsigned most_in_flight_ = 0;
    unsigned stopped_ = 0;
    unsigned failures_ = 0;
};

// One file a folder, each folder inside the one before, so that the walk's order is the order of
// `files` whatever order the file system lists names in: file i is `folder_of(i)`/name.
fs::path folder_of(const fs::path& root, std::size_t index) {
    fs::path folder = root;
    for (std::size_t i = 0; i < index; ++i) {
        folder /= "d";
    }
    return folder;
}

struct Package {
    test::TempDir temp;
    fs::path root = temp / "clock";
    fs::path work = root / "temp_mpy";
    std::vector<fs::path> files;

    // The stage's plan of the package: its files, without the run's manifest module.
    bundle::BundlePlan plan() const {
        return bundle::plan_bundle(root, {}, bundle::ManifestModule::none);
    }

    // Each item: a file name and its text.
    explicit Package(const std::vector<std::pair<std::string, std::string>>& items) {
        for (std::size_t i = 0; i < items.size(); ++i) {
            files.push_back(folder_of(root, i) / items[i].first);
            write_file(files.back(), items[i].second);
        }
    }

    // The package's own files, without the work folder.
    test::Snapshot own_files() const {
        test::Snapshot files = test::snapshot(root);
        std::erase_if(files, [](const auto& item) {
            return item.first == "temp_mpy" || item.first.starts_with("temp_mpy/");
        });
        return files;
    }

    // Every .mpy in the package folder, with its bytes.
    std::map<std::string, std::string> compiled_files() const {
        std::map<std::string, std::string> found;
        for (const auto& [relative, entry] : test::snapshot(root)) {
            if (relative.ends_with(".mpy") && !relative.starts_with("temp_mpy/")) {
                found[relative] = entry.bytes;
            }
        }
        return found;
    }
};

// Progress, output and the work folder do not depend on how many compiles run at once.
TEST(CompileStageAtOnce, GivesWhatOneAtATimeGives) {
    std::vector<std::pair<std::string, std::string>> items;
    for (int i = 0; i < 12; ++i) {
        items.emplace_back(
            i % 4 == 3 ? "data" + std::to_string(i) + ".txt" : "s" + std::to_string(i) + ".py",
            "COPY " + std::to_string(i));
    }
    struct Seen {
        std::vector<std::string> progress;
        std::string output;
        test::Snapshot work;
        bool operator==(const Seen&) const = default;
    };
    std::vector<Seen> seen;
    for (const unsigned jobs : {1u, 4u, 8u}) {
        SCOPED_TRACE(jobs);
        const Package package(items);
        ScriptedCompiler compiler(jobs);
        Seen run;
        bundle::convert_py_to_mpy(package.plan(), compiler,
                                  [&](const fs::path& file, std::size_t done, std::size_t total) {
                                      run.progress.push_back(host::to_utf8(file.filename()) + " " +
                                                             std::to_string(done) + "/" +
                                                             std::to_string(total));
                                  },
                                  {[&run](const std::string& text) { run.output += text; }, {}});
        run.work = test::snapshot(package.work);
        EXPECT_LE(compiler.most_in_flight(), jobs);
        EXPECT_TRUE(package.compiled_files().empty());
        seen.push_back(run);
    }
    EXPECT_EQ(seen[0].output.substr(0, 22), "compiled s0\ncompiled s");
    EXPECT_EQ(seen[1], seen[0]);
    EXPECT_EQ(seen[2], seen[0]);
}

// A later source fails first: the stage still reports the first failing one in the walk's order,
// as a stage compiling one at a time would, passes on nothing of what came after it, ends the
// compiles still running and leaves no output of theirs beside the sources.
TEST(CompileStageAtOnce, FirstFailureInWalkOrderIsTheOneReported) {
    Package package({{"s0.py", "COPY"},
                     {"s1.py", "COPY"},
                     {"s2.py", "FAIL_AFTER_LATER"},
                     {"s3.py", "COPY"},
                     {"s4.py", "BLOCK"},
                     {"s5.py", "FAIL"},
                     {"s6.py", "BLOCK"},
                     {"s7.py", "COPY"}});
    // The package's own build beside a source: set aside while it compiles, then back.
    write_file(package.files[7].parent_path() / "s7.mpy", "the package's own");
    ScriptedCompiler compiler(8);
    std::string output;
    std::string diagnostics;
    try {
        bundle::convert_py_to_mpy(
            package.plan(), compiler, {},
            {[&output](const std::string& text) { output += text; },
             [&diagnostics](const std::string& text) { diagnostics += text; }});
        ADD_FAILURE() << "no failure";
    } catch (const bundle::CompileError& failure) {
        EXPECT_EQ(failure.source(), host::comparable_path(package.files[2]));
        EXPECT_EQ(failure.description(), "s2 ended with exit status 1");
    }
    EXPECT_EQ(output, "compiled s0\ncompiled s1\n");
    EXPECT_EQ(diagnostics, "s2: SyntaxError\n");
    EXPECT_EQ(compiler.stopped(), 2u);
    EXPECT_EQ(package.compiled_files(),
              (std::map<std::string, std::string>{{"d/d/d/d/d/d/d/s7.mpy", "the package's own"}}));
    std::vector<std::string> landed;
    for (const auto& [relative, entry] : test::snapshot(package.work)) {
        if (!entry.is_directory) {
            landed.push_back(relative);
        }
    }
    EXPECT_EQ(landed, (std::vector<std::string>{"d/s1.mpy", "s0.mpy"}));
}

// Cancel while compiles run: each is ended and waited for, and what they wrote is gone.
TEST(CompileStageAtOnce, StopEndsEveryCompileInFlight) {
    std::vector<std::pair<std::string, std::string>> items{{"s0.py", "COPY"},
                                                           {"notes.txt", "notes"}};
    for (int i = 1; i <= 9; ++i) {
        items.emplace_back("s" + std::to_string(i) + ".py", "BLOCK");
    }
    Package package(items);
    write_file(package.files[4].parent_path() / "s3.mpy", "the package's own");
    const test::Snapshot before = package.own_files();
    ScriptedCompiler compiler(8);
    EXPECT_THROW(bundle::convert_py_to_mpy(package.plan(), compiler,
                                           [&](const fs::path& file, std::size_t, std::size_t) {
                                               // Between s0 and s1, all that may run runs.
                                               if (file.filename() == "notes.txt") {
                                                   compiler.wait_for_in_flight(7);
                                                   throw host::Interrupted(0);
                                               }
                                           }),
                 host::Interrupted);
    EXPECT_EQ(compiler.stopped(), 7u);
    EXPECT_EQ(package.own_files(), before);
}

// A compiler that answers most sources without compiling looks further ahead: while the first
// source waits (for the compiler to come up), the ones after it beyond the jobs go on.
TEST(CompilePool, LooksAsFarAheadAsTheCompilerSays) {
    class FirstWaits final : public Compiler {
    public:
        FirstWaits(std::size_t lookahead, std::size_t others)
            : lookahead_(lookahead), others_(others) {}
        unsigned jobs() const override { return 2; }
        std::size_t lookahead() const override { return lookahead_; }
        fs::path program() const override { return "scripted-mpy-cross"; }
        CompileResult compile(const fs::path& source, const CompileStop&) override {
            std::unique_lock lock(mutex_);
            if (source.stem() == "s0") {
                // Bounded, so that a pool that does not look ahead fails the test, not hangs it.
                saw_others_done_ = changed_.wait_for(lock, std::chrono::seconds(3),
                                                     [&] { return done_ == others_; });
            } else {
                ++done_;
                changed_.notify_all();
            }
            return {true, {}, {}, {}};
        }
        bool saw_others_done_ = false;

    private:
        std::size_t lookahead_;
        std::size_t others_;
        std::mutex mutex_;
        std::condition_variable changed_;
        std::size_t done_ = 0;
    };
    test::TempDir temp;
    std::vector<fs::path> sources;
    for (int i = 0; i < 40; ++i) {
        sources.push_back(temp / ("s" + std::to_string(i) + ".py"));
    }
    FirstWaits compiler(1000, sources.size() - 1);
    {
        CompilePool pool(compiler, sources);
        for (std::size_t i = 0; i < sources.size(); ++i) {
            EXPECT_TRUE(pool.take(i).succeeded);
        }
    }
    EXPECT_TRUE(compiler.saw_others_done_);
}

}  // namespace
}  // namespace kpa::compiler
