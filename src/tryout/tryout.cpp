/*
 * Runs a package's import inside a bubblewrap sandbox and turns what comes back into a TryReport.
 * try_archive drives it: it reads the archive, finds the runtime and the host's tools, then has
 * run_sandbox send a JSON request on standard input and collect the streams. A fresh nonce ties
 * both ends together: it goes out in the request, and answer_in accepts only an object that
 * follows it. What the host lacks is thrown as Error, while a package that hangs, crashes or fails
 * to import is described in the report.
 */
#include "tryout/tryout.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <system_error>

#include "compiler/mpy_cross_locator.h"
#include "host/error.h"
#include "host/host.h"
#include "host/interrupt.h"
#include "host/paths.h"
#include "host/process_tree.h"
#include "tryout/device_modules.h"
#include "tryout/package_files.h"
#include "tryout/process_filter.h"
#include "tryout/resource_limits.h"

namespace kpa::tryout {

namespace fs = std::filesystem;
using host::Error;
using host::to_qstring;
using host::to_utf8;

namespace {

constexpr std::string_view runner_name = "try_runner.mjs";
// What is kept of the sandbox's streams: the answer is the last line of its standard output.
constexpr qsizetype output_kept = 4 * 1024 * 1024;
// The start of standard error is what counts, since try_archive looks for bwrap's own message at
// its very beginning.
constexpr qsizetype errors_kept = 64 * 1024;
// How often run_sandbox looks at the stop signal and the deadline, so either may be noticed about
// 50 ms late.
constexpr int poll_ms = 50;
// Granted twice by probe, once for the start and once for the run, so one program can hold it up
// for about 20 s.
constexpr int probe_ms = 10000;

fs::path executable_dir() {
    // applicationDirPath needs an application object; without one the empty path makes
    // find_runtime search no folder at all.
    if (QCoreApplication::instance() == nullptr) {
        return {};
    }
    return host::to_path(QCoreApplication::applicationDirPath());
}

// A program of this host's own, run to learn a fact: its standard output, or none.
std::optional<std::string> probe(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setStandardInputFile(QProcess::nullDevice());
    host::prepare_process_tree(process, true);
    process.start();
    if (process.waitForStarted(probe_ms)) {
        host::hold_process_tree(process);
    }
    // Also false for a program that never started; kill then has nothing to do and the result is
    // still none. A killed program is waited for, so that it is gone before its QProcess is.
    if (!process.waitForFinished(probe_ms)) {
        process.kill();
        process.waitForFinished(-1);
        return std::nullopt;
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        return std::nullopt;
    }
    return process.readAllStandardOutput().trimmed().toStdString();
}

// Empty when the PATH has no such program, which the caller must test for.
fs::path program_on_path(const char* name) {
    const QString found = QStandardPaths::findExecutable(QString::fromLatin1(name));
    return found.isEmpty() ? fs::path() : host::to_path(found);
}

// Sixteen random bytes, filled as four 32-bit words, give 32 hexadecimal digits. Being new for
// each run, they let answer_in tell the runner's line from whatever else is printed.
std::string nonce() {
    QByteArray bytes(16, '\0');
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(bytes.data()), 4);
    return bytes.toHex().toStdString();
}

QByteArray request(const PackageFiles& package, const std::string& nonce, const Limits& limits) {
    QJsonArray files;
    for (const PackageFile& file : package.files) {
        // Base64 carries bytes that are not valid text through a JSON string. fromRawData does not
        // copy, which is enough here because the bytes are encoded before the expression ends.
        files.append(QJsonObject{
            {"name", QString::fromStdString(file.name)},
            {"data",
             QString::fromLatin1(QByteArray::fromRawData(file.bytes.data(),
                                                         static_cast<qsizetype>(file.bytes.size()))
                                     .toBase64())},
        });
    }
    QJsonArray modules;
    for (const std::string_view module : device_modules()) {
        modules.append(QString::fromLatin1(module.data(), static_cast<qsizetype>(module.size())));
    }
    return QJsonDocument(QJsonObject{
                             {"nonce", QString::fromStdString(nonce)},
                             {"package", QString::fromStdString(package.package)},
                             {"files", files},
                             {"device_modules", modules},
                             {"heap", static_cast<qint64>(limits.heap_bytes)},
                         })
        .toJson(QJsonDocument::Compact);
}

// Drops from the front what exceeds the limit: with a limit of 4, "abc" and then "def" leave
// "cdef".
void keep_tail(QByteArray& kept, const QByteArray& more, qsizetype limit) {
    kept += more;
    if (kept.size() > limit) {
        kept.remove(0, kept.size() - limit);
    }
}

// Takes only what still fits: with a limit of 4, "abc" and then "def" leave "abcd", and later
// input adds nothing.
void keep_head(QByteArray& kept, const QByteArray& more, qsizetype limit) {
    kept += more.left(std::max<qsizetype>(0, limit - kept.size()));
}

// Whatever the sandbox left running is ended with it, however the run ends.
class ProcessGroup {
public:
    explicit ProcessGroup(qint64 leader) : leader_(leader) {}
    // A copy would end the same group twice, the second time perhaps after its number had passed
    // to other processes.
    ProcessGroup(const ProcessGroup&) = delete;
    ProcessGroup& operator=(const ProcessGroup&) = delete;
    ~ProcessGroup() { host::end_process_group(leader_); }

private:
    qint64 leader_;
};

struct SandboxEnd {
    QByteArray output;
    QByteArray errors;
    // A sandbox ended at the deadline is killed and so can read as crashed too; whoever tells the
    // cases apart must test timed_out first.
    bool timed_out = false;
    bool crashed = false;
    int code = 0;
};

SandboxEnd run_sandbox(SandboxFacts facts, const Limits& limits, const QByteArray& input) {
    const FilterFile filter(no_new_processes_filter());
    if (filter.fd() < 0) {
        throw Error(
            "try cannot keep the package's code from starting processes on this host (no "
            "seccomp program could be made); it does not run the package without that");
    }
    facts.filter_fd = filter.fd();
    QProcess process;
    process.setProgram(to_qstring(facts.bwrap));
    QStringList arguments;
    for (const std::string& argument : sandbox_arguments(facts, limits)) {
        arguments.append(QString::fromStdString(argument));
    }
    process.setArguments(arguments);
    const std::chrono::seconds cpu = cpu_time_limit(limits);
    const std::uint64_t data = limits.data_bytes;
    // The limits are worked out beforehand and copied in, so the child's setup only applies ready
    // values. The filter is held by reference and must stay alive until the start is over.
    prepare_sandbox_child(process, [cpu, data, &filter] {
        filter.pass_to_child();
        host::tie_child_to_parent();
        host::lead_own_process_group();
        limit_child(cpu, data);
    });
    process.start();
    if (!process.waitForStarted(-1)) {
        throw Error("Cannot start the sandbox " + to_utf8(facts.bwrap) + ": " +
                    process.errorString().toStdString());
    }
    // Made after the start, when the process number is known. It is declared after process and so
    // destroyed before it, which ends the group first, on a throw as well.
    const ProcessGroup group(process.processId());
    // The time runs from here, so it covers sending the input but not waiting for the start.
    const QDeadlineTimer deadline(
        std::chrono::duration_cast<std::chrono::milliseconds>(limits.time));
    process.write(input);
    // Takes effect once the buffered input has been written, and gives the reader its end of
    // input.
    process.closeWriteChannel();
    SandboxEnd end;
    // Runs on each round of the loop, so that a package that prints a lot does not pile up output
    // in QProcess, and once after it for what came last.
    const auto collect = [&] {
        keep_tail(end.output, process.readAllStandardOutput(), output_kept);
        keep_head(end.errors, process.readAllStandardError(), errors_kept);
    };
    while (!process.waitForFinished(poll_ms)) {
        collect();
        // waitForFinished is false both when 50 ms have passed and when the process had already
        // ended; the state tells the two apart.
        if (process.state() == QProcess::NotRunning) {
            break;
        }
        if (host::stop_signal() != 0 || deadline.hasExpired()) {
            // A stop signal is not reported as a timeout. The group is ended and the process
            // waited for before stop_if_signalled, so that an interruption leaves no sandbox
            // running.
            end.timed_out = host::stop_signal() == 0;
            host::end_process_group(process.processId());
            process.kill();
            process.waitForFinished(-1);
            host::stop_if_signalled();
            break;
        }
    }
    collect();
    end.crashed = process.exitStatus() == QProcess::CrashExit;
    end.code = process.exitCode();
    return end;
}

// A value that is absent or no array gives an empty list, and an item that is no string gives an
// empty string.
std::vector<std::string> strings_of(const QJsonValue& value) {
    std::vector<std::string> strings;
    for (const QJsonValue& item : value.toArray()) {
        strings.push_back(item.toString().toStdString());
    }
    return strings;
}

// The runner's answer: the JSON object after the last line that starts with the nonce.
std::optional<QJsonObject> answer_in(const QByteArray& output, const std::string& nonce) {
    // With the line break in the marker, a nonce in the middle of a line does not count.
    const QByteArray marker = "\n" + QByteArray::fromStdString(nonce);
    const qsizetype at = output.lastIndexOf(marker);
    if (at < 0) {
        return std::nullopt;
    }
    // For a nonce "K" and the output "x\nK{}\n", the marker is found at 1, start is 3 and stop is
    // 5, which leaves the two characters "{}". Without a closing line break the rest of the output
    // is taken.
    const qsizetype start = at + marker.size();
    const qsizetype stop = output.indexOf('\n', start);
    const QJsonDocument document =
        QJsonDocument::fromJson(output.mid(start, stop < 0 ? -1 : stop - start));
    // Only the last marked line is tried; when it holds no object, earlier ones are not looked at.
    if (!document.isObject()) {
        return std::nullopt;
    }
    return document.object();
}

std::string trimmed(const QByteArray& bytes) { return bytes.trimmed().toStdString(); }

}  // namespace

// The first candidate folder that holds the runner wins, so the order of resource_dir_candidates
// decides between several installations.
fs::path find_runtime() {
    const std::string system = host::current_host().system;
    std::vector<fs::path> searched;
    const fs::path here = executable_dir();
    if (!here.empty()) {
        for (const fs::path& candidate : compiler::resource_dir_candidates(system, here)) {
            searched.push_back(candidate / "micropython");
        }
    }
    std::string where;
    for (const fs::path& folder : searched) {
        std::error_code error;
        // With the error code a folder that cannot be examined counts as one without the runner,
        // and the search goes on.
        if (fs::is_regular_file(folder / runner_name, error)) {
            return folder;
        }
        where += (where.empty() ? "" : ", ") + to_utf8(folder);
    }
    throw Error(
        "This installation of kpa-bundler lacks the MicroPython that try runs (it looked "
        "in " +
        (where.empty() ? std::string("no folder: the program's own is unknown") : where) +
        "). Reinstall the tool (sudo apt install --reinstall kpa-bundler), or in a build "
        "from source run scripts/build");
}

// Checks the system, then Node.js and its version, then bwrap. The first lack throws, so a user
// who lacks several things learns of them one at a time.
SandboxFacts probe_sandbox(const fs::path& runtime) {
    if (const std::string reason = sandbox_unsupported(host::current_host().system);
        !reason.empty()) {
        throw Error(reason);
    }
    SandboxFacts facts;
    facts.runtime = runtime;
    const fs::path node = program_on_path("node");
    if (node.empty()) {
        throw Error(
            "try runs MicroPython with Node.js, and no node is on the PATH: install Node.js " +
            std::to_string(oldest_node) + " or later (sudo apt install nodejs)");
    }
    const std::optional<std::string> version = probe(to_qstring(node), {"--version"});
    // No output and output without a readable version end in the same error.
    const std::optional<int> major = version ? node_major_version(*version) : std::nullopt;
    if (!major) {
        throw Error("try cannot tell the version of Node.js " + to_utf8(node) +
                    " (node --version did not answer)");
    }
    if (*major < oldest_node) {
        throw Error("try needs Node.js " + std::to_string(oldest_node) +
                    " or later for MicroPython's WebAssembly port; " + to_utf8(node) + " is " +
                    *version);
    }
    std::error_code error;
    // Symbolic links are resolved, so that the sandbox and ldd are given the real file; if that
    // fails, the path found on the PATH is used.
    facts.node = fs::canonical(node, error);
    if (error) {
        facts.node = node;
    }
    facts.bwrap = program_on_path("bwrap");
    if (facts.bwrap.empty()) {
        throw Error(
            "try runs the package's code in a sandbox, made by bubblewrap, and no bwrap is "
            "on the PATH: install it (sudo apt install bubblewrap); without a sandbox try "
            "does not run");
    }
    // A Node.js built without shared libraries needs none; ldd then says so and exits 1.
    if (const fs::path ldd = program_on_path("ldd"); !ldd.empty()) {
        // When ldd is absent or fails, the libraries stay empty and the probe goes on.
        if (const std::optional<std::string> listed =
                probe(to_qstring(ldd), {to_qstring(facts.node)})) {
            facts.libraries = libraries_in(*listed);
        }
    }
    facts.loader_cache = fs::is_regular_file("/etc/ld.so.cache", error);
    return facts;
}

// The archive is read before the host is probed, so a bad archive is reported even where no
// sandbox can be had.
TryReport try_archive(const fs::path& archive, const Limits& limits) {
    const PackageFiles package = read_package_files(archive);
    const SandboxFacts facts = probe_sandbox(find_runtime());
    std::vector<std::string> entries;
    for (const PackageFile& file : package.files) {
        // Cuts the package's folder and the slash after it, "clock/lib/face.mpy" becoming
        // "lib/face.mpy", the form name_frames expects. It relies on each name starting with that
        // folder.
        entries.push_back(file.name.substr(package.package.size() + 1));
    }
    const std::string key = nonce();
    const SandboxEnd end = run_sandbox(facts, limits, request(package, key, limits));

    TryReport report;
    report.package = package.package;
    const std::optional<QJsonObject> answer = answer_in(end.output, key);
    if (!answer) {
        const std::string errors = trimmed(end.errors);
        // The timeout comes first because a killed sandbox may count as crashed as well. A message
        // from bwrap after an ordinary exit means that the sandbox was not made, which is the
        // host's trouble and so an Error, not a report.
        if (end.timed_out) {
            report.ended = "the import did not finish in " + std::to_string(limits.time.count()) +
                           " s and was ended (a loop that never ends, or a wait for what never "
                           "comes?)";
        } else if (!end.crashed && errors.starts_with("bwrap: ")) {
            throw Error("try cannot make its sandbox on this host (" + errors +
                        "); it does not run the package's code without one");
        } else if (end.crashed) {
            report.ended = "MicroPython " + host::describe_abnormal_end(end.code) +
                           " before the import finished (past its processor time or memory?)";
        } else {
            report.ended = "MicroPython ended with exit status " + std::to_string(end.code) +
                           " before the import finished";
        }
        if (!errors.empty()) {
            report.ended += ":\n" + errors;
        }
        return report;
    }
    // A field that the answer lacks reads as an empty string, an empty list or false.
    report.micropython = answer->value("micropython").toString().toStdString();
    report.output = answer->value("output").toString().toStdString();
    report.needs_on_device = strings_of(answer->value("device"));
    report.missing = strings_of(answer->value("missing"));
    if (const QJsonValue traceback = answer->value("traceback"); traceback.isString()) {
        report.traceback =
            name_frames(traceback.toString().toStdString(), package.package, entries);
    }
    if (const QJsonValue failure = answer->value("failure"); failure.isString()) {
        report.ended =
            "the package's code failed in JavaScript: " + failure.toString().toStdString();
    }
    // The runner's word alone is not enough: a missing module or a failure in JavaScript makes the
    // import count as failed.
    report.imported =
        answer->value("imported").toBool() && report.missing.empty() && report.ended.empty();
    return report;
}

}  // namespace kpa::tryout
