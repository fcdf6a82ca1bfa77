/*
 * Imitates a compiler inside the test's process: each compile is recorded, runs the hook set for
 * its number, reads its source and then acts on the rule found for it. The mutex guards the list
 * of compiled sources; rules and hooks are set without it, so they belong in place before several
 * compiles run at once.
 */
#include "support/fake_compiler.h"

#include <chrono>
#include <string>
#include <thread>

#include "host/paths.h"
#include "support/test_support.h"

namespace kpa::test {

// Has no time limit of its own: it returns only when the stop is set.
void wait_until_stopped(const compiler::CompileStop& stop) {
    while (!stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::vector<std::filesystem::path> FakeCompiler::compiled() const {
    const std::lock_guard lock(mutex_);
    return compiled_;
}

FakeRule FakeCompiler::rule_of(const std::filesystem::path& source, const std::string& text) const {
    // Paths are compared as written, so a rule must be given under the same spelling that compile
    // receives.
    if (const auto given = rules_.find(source); given != rules_.end()) {
        return given->second;
    }
    if (text.starts_with("FAKE_FAIL")) {
        return FakeRule::fail;
    }
    if (text.starts_with("FAKE_STALL")) {
        return FakeRule::stall;
    }
    if (text.starts_with("FAKE_NO_OUTPUT")) {
        return FakeRule::no_output;
    }
    return FakeRule::compile;
}

compiler::CompileResult FakeCompiler::compile(const std::filesystem::path& source,
                                              const compiler::CompileStop& stop) {
    std::function<void(const std::filesystem::path&)> hook;
    {
        const std::lock_guard lock(mutex_);
        compiled_.push_back(source);
        // The source is already in the list, so its size is this compile's number, counting from
        // 1.
        if (const auto found = hooks_.find(compiled_.size()); found != hooks_.end()) {
            hook = found->second;
        }
    }
    // Called after the lock is released, so a hook may call compiled() without deadlock. The
    // source is read afterwards, so a hook may also rewrite it first.
    if (hook) {
        hook(source);
    }
    const std::string text = read_file(source);
    std::filesystem::path output = source;
    output.replace_extension(".mpy");
    const std::string header = "M\x06";
    switch (rule_of(source, text)) {
        case FakeRule::compile:
            write_file(output, header + text);
            return {true, {}, {}, {}};
        case FakeRule::fail: {
            write_file(output, header);
            const std::string name = host::to_utf8(source.filename());
            const std::string diagnostic = "Traceback (most recent call last):\n  File \"" + name +
                                           "\", line 1\nSyntaxError: invalid syntax\n";
            return {false, program().string() + " ended with exit status 1\n" + diagnostic,
                    {},    diagnostic,
                    true,  1};
        }
        case FakeRule::stall:
            // The partial output is on disk before the wait begins, so a stopped compile leaves it
            // behind.
            write_file(output, header);
            wait_until_stopped(stop);
            return {false, "stopped", {}, {}};
        case FakeRule::no_output:
            return {true, {}, {}, {}};
    }
    return {false, "no rule", {}, {}};
}

}  // namespace kpa::test
