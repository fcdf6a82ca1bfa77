// The cache in front of a stand-in compiler, for what the real one cannot be made to do: change
// its source while it compiles, speak on success, and say when it was tended.
#include "cache/cached_compiler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include "compiler/compile_pool.h"
#include "support/test_support.h"

namespace kpa::cache {
namespace {

namespace fs = std::filesystem;

class StandIn final : public compiler::Compiler {
public:
    // Only the path is kept, so the program file need not exist yet when a StandIn is made.
    explicit StandIn(fs::path program) : program_(std::move(program)) {}

    unsigned jobs() const override { return 2; }
    void tend() override { ++tended; }
    void warm_up() override { ++warmed; }
    compiler::CompileResult compile(const fs::path& source, const compiler::CompileStop&) override {
        ++compiles;
        // The output is four fixed bytes followed by the source's own text, so different sources
        // give different outputs and a mixed-up cache entry shows when outputs are compared. The
        // length 4 has to be passed because the third byte is zero: without it the string would
        // end after two bytes.
        write_file(fs::path(source).replace_extension(".mpy"),
                   std::string("M\x06\x00\x1f", 4) + read_file(source));
        // Runs once the output is written but before compile() returns, so a source changed here
        // no longer matches the output made from it.
        if (during) {
            during(source);
        }
        compiler::CompileResult result;
        result.succeeded = true;
        result.diagnostics = diagnostics;
        return result;
    }
    fs::path program() const override { return program_; }

    std::atomic<int> tended{0};
    std::atomic<int> compiles{0};
    int warmed = 0;
    std::string diagnostics;
    std::function<void(const fs::path&)> during;

private:
    fs::path program_;
};

class CachedCompilerTest : public ::testing::Test {
protected:
    // compiler_identity() reads the program's bytes and throws when it cannot, so the file must
    // stand before the first compile. Every StandIn in these tests names this same file, which
    // gives them one identity and lets a later one hit what an earlier one stored.
    void SetUp() override { write_file(temp_ / "bin" / "compiler", "a build"); }

    // Compiles every source through a pool, as a run does, and takes what lands beside each.
    std::vector<std::string> compile_all(StandIn& inner, const std::vector<fs::path>& sources) {
        // Built anew on the same cache folder at each call, so whatever one call passes to the
        // next goes through the files on disk.
        CachedCompiler cached(inner, open_cache({temp_ / "cache", "here", 1 << 20, {}}, {}));
        EXPECT_EQ(cached.notice(), "");
        // Declared after `cached`, so it is destroyed first and never outlives the compiler it
        // calls.
        compiler::CompilePool pool(cached, sources);
        std::vector<std::string> outputs;
        for (std::size_t i = 0; i < sources.size(); ++i) {
            EXPECT_TRUE(pool.take(i).succeeded);
            const fs::path output = fs::path(sources[i]).replace_extension(".mpy");
            outputs.push_back(read_file(output));
            // Removed so that the next run has to write it again: a file left behind would pass
            // for a hit that wrote nothing.
            fs::remove(output);
        }
        return outputs;
    }

    TempDir temp_;
    StandIn inner_{temp_ / "bin" / "compiler"};
};

TEST_F(CachedCompilerTest, AWarmRunTendsNothingAndCompilesNothing) {
    std::vector<fs::path> sources;
    for (int i = 0; i < 5; ++i) {
        sources.push_back(temp_ / "package" / ("m" + std::to_string(i) + ".py"));
        write_file(sources.back(), "X = " + std::to_string(i) + "\n");
    }
    const std::vector<std::string> cold = compile_all(inner_, sources);
    EXPECT_EQ(inner_.compiles, 5);
    EXPECT_GT(inner_.tended, 0) << "a miss brings up what the compiles share";

    StandIn warm(temp_ / "bin" / "compiler");
    EXPECT_EQ(compile_all(warm, sources), cold);
    EXPECT_EQ(warm.compiles, 0);
    EXPECT_EQ(warm.tended, 0) << "nothing brought up when every source hits";
}

TEST_F(CachedCompilerTest, WarmsUpOnlyWhenNoSourceCanHit) {
    const fs::path source = temp_ / "package" / "app.py";
    write_file(source, "X = 1\n");
    const auto warmed = [this](OpenedCache opened) {
        StandIn inner(temp_ / "bin" / "compiler");
        // The temporary is destroyed at the end of this statement, before `inner`, which it refers
        // to, and before the count is read. Without use_record() the decision rests on the cache
        // alone.
        CachedCompiler(inner, std::move(opened)).warm_up();
        return inner.warmed;
    };
    const CachePlace place{temp_ / "cache", "here", 1 << 20, {}};
    EXPECT_EQ(warmed(OpenedCache{}), 1) << "no cache: every source compiles";
    EXPECT_EQ(warmed(open_cache(place, {})), 1) << "an empty cache: every source misses";
    // Stores one entry, which is all that differs between this last check and the one before it.
    compile_all(inner_, {source});
    EXPECT_EQ(warmed(open_cache(place, {})), 0) << "a source may hit: not before a miss";
}

TEST_F(CachedCompilerTest, KeepsOnlyWhatCompilingAgainWouldGive) {
    struct Case {
        const char* what;
        std::function<void(StandIn& inner)> make;
    };
    const Case cases[] = {
        {"the source changed while it compiled",
         [](StandIn& inner) {
             inner.during = [](const fs::path& source) { write_file(source, "X = 'other'\n"); };
         }},
        {"the compiler spoke on success",
         [](StandIn& inner) { inner.diagnostics = "warning: something\n"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts each case with no entries, so that one left by the case before cannot answer.
        fs::remove_all(temp_ / "cache");
        const fs::path source = temp_ / "package" / "app.py";
        write_file(source, "X = 1\n");
        StandIn first(temp_ / "bin" / "compiler");
        c.make(first);
        compile_all(first, {source});
        // Puts back the text the first case overwrote. With other bytes the second run would have
        // another key and miss anyway, whether or not the first result had been kept.
        write_file(source, "X = 1\n");
        StandIn second(temp_ / "bin" / "compiler");
        compile_all(second, {source});
        EXPECT_EQ(second.compiles, 1) << "compiled again";
    }
}

}  // namespace
}  // namespace kpa::cache
