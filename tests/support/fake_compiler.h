#pragma once

#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "compiler/compiler.h"

// An in-process compiler for tests that are not about the compiler: no Node.js, no process, and
// each compile does what its rule says.
namespace kpa::test {

enum class FakeRule {
    compile,    // writes x.mpy (a bytecode header, then the source) and succeeds
    fail,       // writes the header alone and fails, naming line 1 as the compiler does
    stall,      // writes the header alone and waits until the compile is no longer wanted
    no_output,  // writes nothing and succeeds, as a broken compiler may
};

// Returns once `stop` is set. Polls rather than std::atomic::wait, whose wake-up the MinGW build of
// libstdc++ can lose (it waits on a condition variable without the lock its notifier would need).
void wait_until_stopped(const compiler::CompileStop& stop);

// A rule given per path wins; else a source whose text starts with FAKE_FAIL, FAKE_STALL or
// FAKE_NO_OUTPUT takes that rule, and any other compiles.
class FakeCompiler final : public compiler::Compiler {
public:
    explicit FakeCompiler(unsigned jobs = 1) : jobs_(jobs) {}

    void rule_for(const std::filesystem::path& source, FakeRule rule) { rules_[source] = rule; }

    // Runs `hook` on the compiling thread when the `nth` compile (counting from 1) begins, before
    // it writes anything. With one job "the nth" is exact.
    void at_compile(std::size_t nth, std::function<void(const std::filesystem::path&)> hook) {
        hooks_[nth] = std::move(hook);
    }

    // The sources compiled so far, in the order their compiles began.
    std::vector<std::filesystem::path> compiled() const;

    unsigned jobs() const override { return jobs_; }
    std::filesystem::path program() const override { return "fake-mpy-cross"; }
    compiler::CompileResult compile(const std::filesystem::path& source,
                                    const compiler::CompileStop& stop) override;

private:
    FakeRule rule_of(const std::filesystem::path& source, const std::string& text) const;

    unsigned jobs_;
    std::map<std::filesystem::path, FakeRule> rules_;
    std::map<std::size_t, std::function<void(const std::filesystem::path&)>> hooks_;
    mutable std::mutex mutex_;
    std::vector<std::filesystem::path> compiled_;
};

}  // namespace kpa::test
