#include "bundle/mpy_cross_compiler.h"

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <algorithm>
#include <string>
#include <utility>

#include "bundle/mpy_cross_locator.h"
#include "host/error.h"
#include "host/paths.h"

namespace kpa::bundle {

namespace fs = std::filesystem;

namespace {

// How often a running compile looks whether it is still wanted.
constexpr int stop_poll_ms = 50;

std::string describe_end(const fs::path& mpy_cross, bool crashed, int code) {
    const std::string compiler = to_utf8(mpy_cross);
    if (!crashed) {
        return compiler + " ended with exit status " + std::to_string(code);
    }
    return compiler + " " + describe_abnormal_end(code);
}

std::string diagnostic_text(const QByteArray& bytes) {
    QString text = QString::fromLocal8Bit(bytes);
    text.replace("\r\n", "\n");
    while (!text.isEmpty() && text.back().isSpace()) {
        text.chop(1);
    }
    return text.toStdString();
}

QProcessEnvironment environment_without_server() {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(compile_server_socket_variable);
    environment.remove(compile_server_key_variable);
    return environment;
}

void end_process(QProcess& process) {
    process.kill();
    process.waitForFinished(-1);
}

}  // namespace

MpyCrossCompiler::MpyCrossCompiler(fs::path program, unsigned jobs)
    : program_(std::move(program)),
      jobs_(std::max(jobs, 1u)),
      // A worker more than the processors compiles nothing sooner and costs a heap of its own;
      // the programs beyond wait their turn, which their time limit does not count.
      server_(program_, std::min(jobs_, usable_processors())),
      environment_(environment_without_server()) {}

MpyCrossCompiler::MpyCrossCompiler(const HostIdentity& host, const fs::path& base_path,
                                   unsigned jobs)
    : MpyCrossCompiler(mpy_cross_executable_for(host, base_path), jobs) {}

MpyCrossCompiler::MpyCrossCompiler(unsigned jobs)
    : MpyCrossCompiler(get_mpy_cross_executable(), jobs) {}

void MpyCrossCompiler::tend() {
    // The server starts at the first source, and a server that has died is started again once:
    // the programs meanwhile compile by themselves.
    const bool changed = !tended_ || server_.restart_if_ended();
    tended_ = true;
    if (changed) {
        const QProcessEnvironment environment = server_.environment();
        const std::lock_guard lock(mutex_);
        environment_ = environment;
    }
}

bool MpyCrossCompiler::carried() const { return holds_compile_server(program_.parent_path()); }

// The program in the tool's own working directory, its standard input the tool's; its output and
// diagnostics are held for the caller.
CompileResult MpyCrossCompiler::compile(const fs::path& source, const CompileStop& stop) {
    QProcessEnvironment environment;
    {
        const std::lock_guard lock(mutex_);
        environment = environment_;
    }
    QProcess process;
    process.setProgram(to_qstring(program_));
    // A QString argument cannot carry bytes that are not UTF-8 (nor can the launcher's own
    // arguments): for a source below such a folder the compiler starts in the source's folder
    // and is given the name alone, which lands its output in the same place.
    const std::string source_text = to_utf8(source);
    const bool carried = QString::fromStdString(source_text).toStdString() == source_text;
    const std::string folder = to_utf8(source.parent_path());
    process.setArguments(
        {carried ? to_qstring(source) : QStringLiteral("./") + to_qstring(source.filename())});
    // Nothing may write into the package after the tool has gone.
    process.setChildProcessModifier([carried, folder] {
        tie_child_to_parent();
        if (!carried) {
            enter_folder(folder);
        }
    });
    process.setProcessEnvironment(environment);
    process.setInputChannelMode(QProcess::ForwardedInputChannel);

    process.start();
    if (!process.waitForStarted(-1)) {
        throw Error("Cannot start the compiler " + to_utf8(program_) + ": " +
                    process.errorString().toStdString());
    }
    // In short waits, so that a compile no longer wanted ends within one of them.
    while (!process.waitForFinished(stop_poll_ms)) {
        if (process.state() == QProcess::NotRunning) {
            break;
        }
        if (process.error() != QProcess::Timedout) {
            const std::string reason = process.errorString().toStdString();
            end_process(process);
            throw Error("Lost the compiler " + to_utf8(program_) + " while it compiled " +
                        to_utf8(source) + ": " + reason);
        }
        if (stop) {
            end_process(process);
            return {false, "stopped", {}, {}};
        }
    }

    CompileResult result;
    result.output = process.readAllStandardOutput().toStdString();
    const QByteArray diagnostics = process.readAllStandardError();
    result.diagnostics = diagnostics.toStdString();
    const bool crashed = process.exitStatus() == QProcess::CrashExit;
    result.succeeded = !crashed && process.exitCode() == 0;
    if (!result.succeeded) {
        result.description = describe_end(program_, crashed, process.exitCode());
        if (const std::string lines = diagnostic_text(diagnostics); !lines.empty()) {
            result.description += ":\n" + lines;
        }
    }
    return result;
}

}  // namespace kpa::bundle
