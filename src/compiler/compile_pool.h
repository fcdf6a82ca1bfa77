#pragma once

#include <QThread>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "compiler/compiler.h"

namespace kpa::compiler {

// Compiles `sources` with `compiler`, up to compiler.jobs() at once, each started in the sources'
// order and no further ahead of the one asked for than compiler.lookahead(), and hands the results
// over in that order, so that what follows from them is what a run compiling one at a time would do
// (with one job, it is that run: a source starts when it is asked for). Destroying it ends the
// compiles still running and waits for them; what they wrote beside their sources is the owner's to
// remove.
class CompilePool {
public:
    CompilePool(Compiler& compiler, std::vector<std::filesystem::path> sources);
    CompilePool(const CompilePool&) = delete;
    CompilePool& operator=(const CompilePool&) = delete;
    ~CompilePool();

    // Waits for the result of sources[index], tending the compiler meanwhile. Throws Interrupted
    // when a stop signal arrives, and what the compile threw.
    CompileResult take(std::size_t index);

    // Asks the compiles still running to end and waits until they have.
    void stop() noexcept;

private:
    struct Slot {
        std::optional<CompileResult> result;
        std::exception_ptr failure;
    };

    void work();

    Compiler& compiler_;
    std::vector<std::filesystem::path> sources_;
    std::vector<Slot> slots_;
    std::mutex mutex_;
    std::condition_variable done_;
    std::condition_variable wake_;
    std::size_t next_ = 0;      // the next to start; under mutex_
    std::size_t allowed_ = 0;   // those below it may start; under mutex_
    bool tend_wanted_ = false;  // the compiler asked to be tended; under mutex_
    CompileStop stop_{false};
    std::vector<std::unique_ptr<QThread>> workers_;
};

}  // namespace kpa::compiler
