#include "bundle/compile_stage.h"

#include <QProcess>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "bundle/compile_server.h"
#include "bundle/mpy_cross_locator.h"
#include "bundle/texts.h"
#include "host/error.h"
#include "host/file_io.h"
#include "host/folder_walk.h"
#include "host/host.h"
#include "host/interrupt.h"
#include "host/paths.h"

namespace kpa::bundle {

namespace fs = std::filesystem;

namespace {

const std::string source_suffix = ".py";
constexpr int stop_poll_ms = 50;
const std::string compiled_suffix = ".mpy";

std::string name_of(const fs::path& path) { return to_utf8(path.filename()); }

bool is_source(const std::string& name) { return name.ends_with(source_suffix); }

std::string compiled_name(const std::string& source_name) {
    return source_name.substr(0, source_name.size() - source_suffix.size()) + compiled_suffix;
}

void create_folder(const fs::path& folder) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) {
        throw Error("Cannot create the folder " + to_utf8(folder) + ": " + error.message());
    }
}

// By hand rather than fs::copy_file, which reports a failed write (a full disk) as an
// input/output error.
void copy_with_permissions(const fs::path& from, const fs::path& to) {
    copy_file_bytes(from, to);
    std::error_code error;
    const fs::perms permissions = fs::status(from, error).permissions();
    if (!error) {
        fs::permissions(to, permissions, error);
    }
    if (error) {
        throw Error("Cannot copy " + to_utf8(from) + " to " + to_utf8(to) + ": " + error.message());
    }
}

void move_file(const fs::path& from, const fs::path& to) {
    std::error_code error;
    fs::rename(from, to, error);
    if (error == std::errc::cross_device_link) {
        copy_with_permissions(from, to);
        fs::remove(from, error);
    }
    if (error) {
        throw Error("Cannot move " + to_utf8(from) + " to " + to_utf8(to) + ": " + error.message());
    }
}

// A package's own x.mpy beside x.py would be overwritten by the compiler and then carried off to
// the work folder; it waits under set_aside_path until the compile is over. The name is fixed so
// that the run's journal can name it before the compile starts.
class SetAside {
public:
    explicit SetAside(fs::path path) : path_(std::move(path)) {
        if (!entry_exists(path_)) {
            return;
        }
        const fs::path aside = set_aside_path(path_);
        if (entry_exists(aside)) {
            throw Error("Cannot set " + to_utf8(path_) + " aside: " + to_utf8(aside) +
                        " is in the way");
        }
        move_file(path_, aside);
        aside_ = aside;
    }
    SetAside(const SetAside&) = delete;
    SetAside& operator=(const SetAside&) = delete;
    ~SetAside() {
        if (!aside_.empty()) {
            std::error_code ignored;
            fs::rename(aside_, path_, ignored);
        }
    }

    void restore() {
        if (!aside_.empty()) {
            const fs::path aside = std::exchange(aside_, {});
            move_file(aside, path_);
        }
    }

private:
    fs::path path_;
    fs::path aside_;
};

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

// Runs the compiler on one source in the tool's own working directory, its standard output and
// input the tool's, its standard error passed on as it arrives. Returns the failure's
// description, or none after exit status 0.
std::optional<std::string> compile_one(const fs::path& mpy_cross, const fs::path& source,
                                       const QProcessEnvironment& environment) {
    QProcess process;
    process.setProgram(to_qstring(mpy_cross));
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
    process.setProcessChannelMode(QProcess::ForwardedOutputChannel);
    process.setInputChannelMode(QProcess::ForwardedInputChannel);
    QByteArray diagnostics;
    const auto pass_on = [&process, &diagnostics] {
        const QByteArray chunk = process.readAllStandardError();
        std::cerr.write(chunk.constData(), chunk.size());
        std::cerr.flush();
        diagnostics += chunk;
    };
    QObject::connect(&process, &QProcess::readyReadStandardError, pass_on);

    std::cout.flush();
    process.start();
    if (!process.waitForStarted(-1)) {
        throw Error("Cannot start the compiler " + to_utf8(mpy_cross) + ": " +
                    process.errorString().toStdString());
    }
    // In short waits, so that a stop signal ends the compiler and the run within one of them.
    while (!process.waitForFinished(stop_poll_ms)) {
        if (process.state() == QProcess::NotRunning) {
            break;
        }
        if (process.error() != QProcess::Timedout) {
            const std::string reason = process.errorString().toStdString();
            process.kill();
            process.waitForFinished(-1);
            throw Error("Lost the compiler " + to_utf8(mpy_cross) + " while it compiled " +
                        to_utf8(source) + ": " + reason);
        }
        if (const int number = stop_signal(); number != 0) {
            process.kill();
            process.waitForFinished(-1);
            throw Interrupted(number);
        }
    }
    pass_on();

    const bool crashed = process.exitStatus() == QProcess::CrashExit;
    if (!crashed && process.exitCode() == 0) {
        return std::nullopt;
    }
    std::string description = describe_end(mpy_cross, crashed, process.exitCode());
    const std::string lines = diagnostic_text(diagnostics);
    if (!lines.empty()) {
        description += ":\n" + lines;
    }
    return description;
}

void remove_partial_output(const fs::path& compiled) noexcept {
    std::error_code ignored;
    if (fs::is_regular_file(fs::symlink_status(compiled, ignored))) {
        fs::remove(compiled, ignored);
    }
}

// Why the output of a compile that reported success cannot be taken; none when it can.
std::optional<std::string> missing_output(const fs::path& mpy_cross, const fs::path& compiled) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(compiled, error);
    if (!fs::exists(status)) {
        return to_utf8(mpy_cross) + " reported success but wrote no " + to_utf8(compiled);
    }
    if (!fs::is_regular_file(status)) {
        return to_utf8(mpy_cross) + " reported success but " + to_utf8(compiled) +
               " is not a regular file";
    }
    return std::nullopt;
}

// Throws CompileError when the compiler fails on it.
void convert_file(const fs::path& mpy_cross, const fs::path& file, const fs::path& out_folder,
                  CompileServer& server) {
    const std::string name = name_of(file);
    if (!is_source(name)) {
        create_folder(out_folder);
        copy_with_permissions(file, out_folder / file.filename());
        return;
    }
    const fs::path compiled = file.parent_path() / from_utf8(compiled_name(name));
    SetAside package_own(compiled);
    std::optional<std::string> failure;
    try {
        failure = compile_one(mpy_cross, file, server.environment());
    } catch (...) {
        remove_partial_output(compiled);
        throw;
    }
    if (failure) {
        // A compiler that fails may have written part of its output (on a full disk, say).
        remove_partial_output(compiled);
        package_own.restore();
        throw CompileError(file, *failure);
    }
    // An archive without the module would be a failure reported as success.
    if (const std::optional<std::string> missing = missing_output(mpy_cross, compiled)) {
        remove_partial_output(compiled);
        package_own.restore();
        throw CompileError(file, *missing, false);
    }
    create_folder(out_folder);
    move_file(compiled, out_folder / compiled.filename());
    package_own.restore();
}

struct Job {
    fs::path file;
    fs::path out_folder;
};

// What the run itself keeps in the package folder while it lasts.
bool is_run_file(const WalkedFolder& walked, const fs::path& file) {
    if (!walked.relative.empty()) {
        return false;
    }
    const std::string name = name_of(file);
    // The package's own manifest.py waits beside the generated one for the length of the run.
    const std::string module_aside =
        "." + std::string(texts::module_file) + std::string(texts::set_aside_suffix);
    return name == texts::journal_file || name == texts::journal_temp_file ||
           name == texts::lock_file || name == module_aside;
}

// The whole walk, before anything is compiled, so that progress can say how many files there are.
// A folder that cannot be listed fails the stage: the archive would lack it without a word.
std::vector<Job> plan_walk(const fs::path& source_root, const fs::path& target_root,
                           const std::optional<fs::path>& excluded) {
    std::vector<Job> jobs;
    const auto leave_out = [&excluded](const fs::path& folder) {
        return excluded && is_within(folder, *excluded);
    };
    walk_top_down(source_root, UnlistableFolder::fail, leave_out, [&](const WalkedFolder& walked) {
        const fs::path out_folder =
            walked.relative.empty() ? target_root : target_root / from_utf8(walked.relative);
        std::set<std::string> sources;
        for (const fs::path& file : walked.files) {
            if (is_source(name_of(file))) {
                sources.insert(compiled_name(name_of(file)));
            }
        }
        for (const fs::path& file : walked.files) {
            // x.mpy beside x.py stays in the package; only the fresh build of x.py
            // may land.
            if (!sources.contains(name_of(file)) && !is_run_file(walked, file)) {
                jobs.push_back({file, out_folder});
            }
        }
    });
    return jobs;
}

}  // namespace

fs::path set_aside_path(const fs::path& compiled) {
    return compiled.parent_path() /
           from_utf8("." + name_of(compiled) + std::string(texts::set_aside_suffix));
}

std::vector<fs::path> compiler_outputs(const fs::path& src_folder, const fs::path& exclude_folder) {
    std::vector<fs::path> outputs;
    const std::optional<fs::path> excluded =
        exclude_folder.empty() ? std::nullopt : std::optional(comparable_path(exclude_folder));
    for (const Job& job : plan_walk(comparable_path(src_folder), {}, excluded)) {
        if (is_source(name_of(job.file))) {
            outputs.push_back(job.file.parent_path() / from_utf8(compiled_name(name_of(job.file))));
        }
    }
    return outputs;
}

void convert_py_to_mpy(const fs::path& src_folder, const fs::path& dst_folder,
                       const fs::path& exclude_folder, const Progress& progress) {
    convert_py_to_mpy(src_folder, dst_folder, exclude_folder, current_host(), get_base_path(),
                      progress);
}

void convert_py_to_mpy(const fs::path& src_folder, const fs::path& dst_folder,
                       const fs::path& exclude_folder, const HostIdentity& host,
                       const fs::path& base_path, const Progress& progress) {
    const fs::path mpy_cross = mpy_cross_executable_for(host, base_path);
    const std::optional<fs::path> excluded =
        exclude_folder.empty() ? std::nullopt : std::optional(comparable_path(exclude_folder));
    const std::vector<Job> jobs =
        plan_walk(comparable_path(src_folder), comparable_path(dst_folder), excluded);
    // The compiler would wait for ever on a pipe and never end on a device.
    for (const Job& job : jobs) {
        std::error_code error;
        const fs::file_status status = fs::status(job.file, error);
        if (is_source(name_of(job.file)) && !fs::is_regular_file(status)) {
            throw Error("Cannot compile " + to_utf8(job.file) + ": " +
                        (error ? error.message() : std::string("not a regular file")));
        }
    }
    CompileServer server(mpy_cross);
    try {
        for (std::size_t done = 0; done < jobs.size(); ++done) {
            if (progress) {
                progress(jobs[done].file, done, jobs.size());
            }
            convert_file(mpy_cross, jobs[done].file, jobs[done].out_folder, server);
        }
    } catch (const CompileError& failure) {
        // A foreign build says nothing of its version; ours is the one the tool carries. Only
        // what the compiler rejected can be a matter of its syntax.
        if (!failure.rejected() || !holds_compile_server(mpy_cross.parent_path())) {
            throw;
        }
        throw CompileError(failure.source(), failure.description() + "\n" +
                                                 std::string(texts::carried_compiler_prefix) +
                                                 KPA_COMPILER_MICROPYTHON +
                                                 std::string(texts::carried_compiler_suffix));
    }
}

}  // namespace kpa::bundle
