#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// What the compile stage and `check` ask for compiles: the host's mpy-cross behind its warm server
// in a run, and stand-ins in tests that are not about the compiler.
namespace kpa::compiler {

// How one compile ended. The output and diagnostics are held, so that they can be passed on in
// the order of the sources whatever order the compiles end in.
struct CompileResult {
    bool succeeded = false;
    // How the compiler ended, with its diagnostic lines; empty after a success.
    std::string description;
    std::string output;       // the compiler's standard output
    std::string diagnostics;  // its standard error
    // The compiler itself said no (it ended with a failure status or a signal), rather than its
    // compile coming to nothing (ended for taking too long, stopped).
    bool rejected = false;
    // The line of the source its diagnostic names, read once from its own words.
    std::optional<int> line = std::nullopt;
};

// The line a compiler's diagnostic names (`File "app.py", line 3`), if it names one.
std::optional<int> diagnostic_line(std::string_view diagnostic);

// Set once a compile is no longer wanted (a stop, an earlier source that failed); whoever sets it
// calls notify_all.
using CompileStop = std::atomic<bool>;

class Compiler {
public:
    virtual ~Compiler() = default;

    // How many compiles it takes at once.
    virtual unsigned jobs() const = 0;

    // How far past the source asked for compiles may start: as many as run at once, unless most
    // are answered without compiling, so that one waiting for the compiler holds up no other.
    virtual std::size_t lookahead() const { return jobs(); }

    // Before a run or a check begins: throws Error saying what is missing when the compiler
    // cannot run at all (its program, or what the program needs to run).
    virtual void check_ready() const {}

    // On the owner's thread, before compiles begin and between their results: brings up what the
    // compiles share, and brings it back once when it has gone away. Compiles work without it.
    virtual void tend() {}

    // On the owner's thread, as early as it likes (while the package is reviewed): starts bringing
    // up what the compiles share, without waiting for it, when they are sure to need it.
    virtual void warm_up() {}

    // Before warm_up(): the run will likely compile about `count` sources, for a compiler that
    // brings up less for a few.
    virtual void expect_compiles(std::size_t count) { static_cast<void>(count); }

    // On the owner's thread, after the run's last compile: lets go of what the compiles shared,
    // without waiting for it to end (that waits for the object's end). A compile after it still
    // works, by itself.
    virtual void release() {}

    // On the owner's thread: `wake`, callable from any thread, makes the owner call tend() soon
    // rather than at its next look; empty to forget it.
    virtual void on_tend_wanted(std::function<void()> wake) { static_cast<void>(wake); }

    // Compiles `source` so that its .mpy lands beside it, and waits. Called from several threads
    // at once. Once `stop` is set it ends the compile early, leaving what it wrote for the caller
    // to remove, and returns a failure. Throws Error when the compiler cannot be run at all.
    virtual CompileResult compile(const std::filesystem::path& source, const CompileStop& stop) = 0;

    // The program that compiles, as the messages name it.
    virtual std::filesystem::path program() const = 0;

    // Whether this is the compiler the tool carries, whose version a failure's notice names.
    virtual bool carried() const { return false; }

    // What the user is to hear of how it compiled this run (a cache it could not use); empty for
    // nothing.
    virtual std::string notice() const { return {}; }

protected:
    Compiler() = default;
    Compiler(const Compiler&) = default;
    Compiler& operator=(const Compiler&) = default;
};

// Compiles at once by default for a process that may run on `processors` processors: one each, up
// to the point where more stop helping (bench/run_bench measures it).
unsigned default_compile_jobs(unsigned processors);

// `asked` compiles at once (the command line's --jobs), or with 0 the default for the processors
// this process may use.
unsigned compile_jobs(unsigned asked);

}  // namespace kpa::compiler
