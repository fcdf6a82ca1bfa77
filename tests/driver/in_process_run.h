#pragma once

#include <QByteArray>
#include <filesystem>
#include <functional>
#include <optional>

#include "compiler/compiler.h"
#include "driver/driver_run.h"
#include "driver/scripted_frontend.h"

// The tool's whole run as the scripted driver runs it, but in the test's own process and with the
// test's compiler: for runs that are about the pipeline, not the compiler or the process.
namespace kpa::test {

struct InProcessOptions {
    // The run's temporary folder ($TMPDIR while it lasts), where its work folder goes; the
    // process's own when none.
    std::optional<std::filesystem::path> temp_dir = std::nullopt;
    // Sets the front-end up further before the run (jobs, a cancel), when given.
    std::function<void(ScriptedFrontend&)> configure = {};
};

// As run_driver answers with `settings`: the exit status the driver would give, the run's output
// and diagnostics as its standard output and error, and the events it logged.
DriverRun run_in_process(const ScriptedSettings& settings, compiler::Compiler& compiler,
                         const InProcessOptions& options = {});

// Sets an environment variable while it lives, then puts back what was there.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const std::optional<QByteArray>& value);
    ~ScopedVariable();
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* name_;
    std::optional<QByteArray> old_;
};

}  // namespace kpa::test
