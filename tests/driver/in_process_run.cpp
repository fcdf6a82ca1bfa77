/*
 * Runs the bundler inside the test's own process, with scripted dialogs and the caller's compiler,
 * and fills the same DriverRun as a separate driver process would.
 */
#include "driver/in_process_run.h"

#include <QtGlobal>

#include "bundle/outcome.h"
#include "bundle/run.h"
#include "host/paths.h"
#include "support/event_log.h"

namespace kpa::test {

ScopedVariable::ScopedVariable(const char* name, const std::optional<QByteArray>& value)
    : name_(name) {
    // An unset variable leaves `old_` empty, so the destructor unsets it again instead of leaving
    // it set to an empty value.
    if (qEnvironmentVariableIsSet(name)) {
        old_ = qgetenv(name);
    }
    if (value) {
        qputenv(name, *value);
    } else {
        qunsetenv(name);
    }
}

ScopedVariable::~ScopedVariable() {
    if (old_) {
        qputenv(name_, *old_);
    } else {
        qunsetenv(name_);
    }
}

DriverRun run_in_process(const ScriptedSettings& settings, compiler::Compiler& compiler,
                         const InProcessOptions& options) {
    // Declared outside the `if` so that TMPDIR keeps its new value until this function returns,
    // through the whole run.
    std::optional<ScopedVariable> temp_dir;
    if (options.temp_dir) {
        temp_dir.emplace("TMPDIR", host::to_qstring(*options.temp_dir).toUtf8());
    }
    ScriptedFrontend frontend(settings);
    frontend.keep_output();
    if (options.configure) {
        options.configure(frontend);
    }
    const bundle::Outcome outcome = bundle::run_bundler(frontend, compiler);
    DriverRun run;
    run.process.exit_code = bundle::exit_status(outcome);
    run.process.out = frontend.output();
    run.process.err = frontend.diagnostics();
    run.events = read_event_log(settings.events_file);
    return run;
}

}  // namespace kpa::test
