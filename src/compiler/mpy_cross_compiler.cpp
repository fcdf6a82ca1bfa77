#include "compiler/mpy_cross_compiler.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QProcess>
#include <QString>
#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "compiler/mpy_cross_locator.h"
#include "compiler/served_compile.h"
#include "host/error.h"
#include "host/paths.h"
#include "host/process_tree.h"

namespace kpa::compiler {

namespace fs = std::filesystem;

namespace {

// How often a running compile looks whether it is still wanted.
constexpr int stop_poll_ms = 50;

std::string describe_end(const fs::path& mpy_cross, bool crashed, int code) {
    const std::string compiler = host::to_utf8(mpy_cross);
    if (!crashed) {
        return compiler + " ended with exit status " + std::to_string(code);
    }
    return compiler + " " + host::describe_abnormal_end(code);
}

std::string diagnostic_text(const QByteArray& bytes) {
    QString text = QString::fromLocal8Bit(bytes);
    text.replace("\r\n", "\n");
    while (!text.isEmpty() && text.back().isSpace()) {
        text.chop(1);
    }
    return text.toStdString();
}

// The compiler and whatever it started: nothing it left may go on writing into the package.
void end_process(QProcess& process, qint64 leader) {
    host::end_process_group(leader);
    process.kill();
    process.waitForFinished(-1);
}

// Whatever a compiler left running when it ended is ended with it, however its compile ends.
class ProcessGroup {
public:
    explicit ProcessGroup(qint64 leader) : leader_(leader) {}
    ProcessGroup(const ProcessGroup&) = delete;
    ProcessGroup& operator=(const ProcessGroup&) = delete;
    ~ProcessGroup() { host::end_process_group(leader_); }

private:
    qint64 leader_;
};

std::string whole_seconds(std::chrono::milliseconds time) {
    return std::to_string((time.count() + 999) / 1000);
}

}  // namespace

std::chrono::milliseconds compile_time_limit(std::uintmax_t source_size) {
    return std::chrono::seconds(60) +
           std::chrono::seconds(static_cast<std::int64_t>(source_size / (64 * 1024)));
}

MpyCrossCompiler::MpyCrossCompiler(fs::path program, std::vector<fs::path> searched, unsigned jobs,
                                   std::optional<std::chrono::milliseconds> time_limit)
    : program_(std::move(program)),
      searched_(std::move(searched)),
      jobs_(std::max(jobs, 1u)),
      time_limit_(time_limit),
      // A worker more than the processors compiles nothing sooner and costs a heap of its own;
      // the programs beyond wait their turn, which their time limit does not count.
      server_(program_, std::min(jobs_, host::usable_processors())) {}

MpyCrossCompiler::MpyCrossCompiler(fs::path program, unsigned jobs,
                                   std::optional<std::chrono::milliseconds> time_limit)
    : MpyCrossCompiler(program, {program.parent_path()}, jobs, time_limit) {}

MpyCrossCompiler::MpyCrossCompiler(const host::HostIdentity& host, const fs::path& base_path,
                                   unsigned jobs,
                                   std::optional<std::chrono::milliseconds> time_limit)
    : MpyCrossCompiler(mpy_cross_executable_for(host, base_path), {base_path / "mpy-cross"}, jobs,
                       time_limit) {}

MpyCrossCompiler::MpyCrossCompiler(unsigned jobs,
                                   std::optional<std::chrono::milliseconds> time_limit)
    : MpyCrossCompiler(get_mpy_cross_executable(), get_compiler_search_folders(), jobs,
                       time_limit) {}

void MpyCrossCompiler::check_ready() const { check_compiler_program(program_, searched_); }

void MpyCrossCompiler::tend() {
    // The server starts at the first source, and a server that has died is started again once:
    // the programs meanwhile compile by themselves.
    const bool changed = !tended_ || server_.restart_if_ended();
    tended_ = true;
    if (changed) {
        const QProcessEnvironment& environment = server_.environment();
        std::vector<std::pair<QString, QString>> variables;
        for (const char* name : {compile_server_socket_variable, compile_server_key_variable,
                                 compile_server_times_variable}) {
            if (environment.contains(name)) {
                variables.emplace_back(name, environment.value(name));
            }
        }
        std::optional<ServedAt> served;
        if (environment.contains(compile_server_socket_variable)) {
            served = ServedAt{
                environment.value(compile_server_socket_variable),
                environment.value(compile_server_key_variable).toStdString(),
                mpy_cross::server_waits(
                    environment.value(compile_server_times_variable).toStdString().c_str())};
        }
        const std::lock_guard lock(mutex_);
        server_variables_ = std::move(variables);
        served_at_ = std::move(served);
    }
}

void MpyCrossCompiler::expect_compiles(std::size_t count) {
    // A few compile sooner on the server's own thread than on worker threads that have to start
    // first (bench/run_bench, a source edited: ~60 ms sooner for up to 8).
    constexpr std::size_t few = 8;
    if (count <= few) {
        server_.limit_workers(1);
    }
}

void MpyCrossCompiler::release() {
    server_.release();
    // Never brought up again: a late compile runs by itself.
    tended_ = true;
    const std::lock_guard lock(mutex_);
    server_variables_.clear();
    served_at_.reset();
}

bool MpyCrossCompiler::carried() const { return holds_compile_server(program_.parent_path()); }

// The server when it is up and the source can be sent to it, else the program; a source the
// server could not answer is given to the program, which compiles it by itself.
CompileResult MpyCrossCompiler::compile(const fs::path& source, const CompileStop& stop) {
    std::error_code unknown_size;
    const std::uintmax_t size = fs::file_size(source, unknown_size);
    const std::chrono::milliseconds limit =
        time_limit_.value_or(compile_time_limit(unknown_size ? 0 : size));
    const QDeadlineTimer deadline(limit.count());

    std::optional<ServedAt> served;
    {
        const std::lock_guard lock(mutex_);
        served = served_at_;
    }
    if (served) {
        const std::function<bool()> give_up = [&] { return stop || deadline.hasExpired(); };
        if (const std::optional<mpy_cross::Answer> answer =
                compile_served(*served, source, give_up)) {
#ifdef _WIN32
            const bool posix = false;
#else
            const bool posix = true;
#endif
            return ended(false, program_status(answer->status, posix), answer->out, answer->err);
        }
        if (stop) {
            return {false, "stopped", {}, {}};
        }
        if (deadline.hasExpired()) {
            return out_of_time(limit, {}, {});
        }
    }
    return run_program(source, stop, deadline, limit, !served);
}

CompileResult MpyCrossCompiler::ended(bool crashed, int code, std::string output,
                                      std::string diagnostics) const {
    CompileResult result;
    result.output = std::move(output);
    result.diagnostics = std::move(diagnostics);
    result.succeeded = !crashed && code == 0;
    result.rejected = !result.succeeded;
    if (!result.succeeded) {
        const std::string lines = diagnostic_text(QByteArray::fromStdString(result.diagnostics));
        result.description = describe_end(program_, crashed, code);
        if (!lines.empty()) {
            result.description += ":\n" + lines;
        }
        result.line = diagnostic_line(lines);
    }
    return result;
}

CompileResult MpyCrossCompiler::out_of_time(std::chrono::milliseconds limit, std::string output,
                                            std::string diagnostics) const {
    CompileResult result;
    result.output = std::move(output);
    result.diagnostics = std::move(diagnostics);
    result.description =
        host::to_utf8(program_) + " did not finish in " + whole_seconds(limit) + " s";
    return result;
}

// The program in the tool's own working directory, its standard input the tool's; its output and
// diagnostics are held for the caller.
CompileResult MpyCrossCompiler::run_program(const fs::path& source, const CompileStop& stop,
                                            const QDeadlineTimer& deadline,
                                            std::chrono::milliseconds limit, bool with_server) {
    // Each compile's environment is its own, never a copy of one another thread starts a process
    // with: Qt fills a shared environment's values in lazily while it starts one, unguarded, and
    // two threads doing so at once corrupt the heap.
    QProcessEnvironment environment = compiler_environment();
    if (with_server) {
        const std::lock_guard lock(mutex_);
        for (const auto& [name, value] : server_variables_) {
            environment.insert(name, value);
        }
    }
    QProcess process;
    process.setProgram(host::to_qstring(program_));
    // A QString argument cannot carry bytes that are not UTF-8 (nor can the launcher's own
    // arguments): for a source below such a folder the compiler starts in the source's folder
    // and is given the name alone, which lands its output in the same place.
    const std::string source_text = host::to_utf8(source);
    const bool carried = QString::fromStdString(source_text).toStdString() == source_text;
    const std::string folder = host::to_utf8(source.parent_path());
    process.setArguments({carried ? host::to_qstring(source)
                                  : QStringLiteral("./") + host::to_qstring(source.filename())});
    // Nothing may write into the package after the tool has gone, nor after the compiler has.
    host::prepare_process_tree(process, true, carried ? std::string() : folder);
    process.setProcessEnvironment(environment);
    process.setInputChannelMode(QProcess::ForwardedInputChannel);

    process.start();
    if (!process.waitForStarted(-1)) {
        throw host::Error("Cannot start the compiler " + host::to_utf8(program_) + ": " +
                          process.errorString().toStdString());
    }
    const qint64 leader = process.processId();
    const ProcessGroup group(leader);
    host::hold_process_tree(process);
    // In short waits, so that a compile no longer wanted, or taking too long, ends within one of
    // them.
    bool timed_out = false;
    while (!process.waitForFinished(stop_poll_ms)) {
        if (process.state() == QProcess::NotRunning) {
            break;
        }
        if (process.error() != QProcess::Timedout) {
            const std::string reason = process.errorString().toStdString();
            end_process(process, leader);
            throw host::Error("Lost the compiler " + host::to_utf8(program_) +
                              " while it compiled " + host::to_utf8(source) + ": " + reason);
        }
        if (stop) {
            end_process(process, leader);
            return {false, "stopped", {}, {}};
        }
        if (deadline.hasExpired()) {
            end_process(process, leader);
            timed_out = true;
            break;
        }
    }

    std::string output = process.readAllStandardOutput().toStdString();
    std::string diagnostics = process.readAllStandardError().toStdString();
    if (timed_out) {
        return out_of_time(limit, std::move(output), std::move(diagnostics));
    }
    return ended(process.exitStatus() == QProcess::CrashExit, process.exitCode(), std::move(output),
                 std::move(diagnostics));
}

}  // namespace kpa::compiler
