#include "bundle/compile_stage.h"

#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "bundle/syntax_hints.h"
#include "compiler/compile_pool.h"
#include "compiler/mpy_cross_compiler.h"
#include "compiler/mpy_cross_locator.h"
#include "host/error.h"
#include "host/file_io.h"
#include "host/host.h"
#include "host/interrupt.h"
#include "host/paths.h"
#include "texts/texts.h"

namespace kpa::bundle {

namespace fs = std::filesystem;

namespace {

std::string name_of(const fs::path& path) { return host::to_utf8(path.filename()); }

void create_folder(const fs::path& folder) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) {
        throw host::Error("Cannot create the folder " + host::to_utf8(folder) + ": " +
                          error.message());
    }
}

// By hand rather than fs::copy_file, which reports a failed write (a full disk) as an
// input/output error.
void copy_with_permissions(const fs::path& from, const fs::path& to) {
    host::copy_file_bytes(from, to);
    std::error_code error;
    const fs::perms permissions = fs::status(from, error).permissions();
    if (!error) {
        fs::permissions(to, permissions, error);
    }
    if (error) {
        throw host::Error("Cannot copy " + host::to_utf8(from) + " to " + host::to_utf8(to) + ": " +
                          error.message());
    }
}

// The entry's time in the archive is its work file's: the time of what the package held when the
// plan was made, not of this run, so that two runs give the same archive whatever
// SOURCE_DATE_EPOCH allows.
void take_time_of(const PlanEntry& entry) {
    if (!entry.source_time) {
        return;
    }
    std::error_code error;
    fs::last_write_time(entry.work_path, *entry.source_time, error);
    if (error) {
        throw host::Error("Cannot set the time of " + host::to_utf8(entry.work_path) + ": " +
                          error.message());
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
        throw host::Error("Cannot move " + host::to_utf8(from) + " to " + host::to_utf8(to) + ": " +
                          error.message());
    }
}

// A package's own x.mpy beside x.py would be overwritten by the compiler and then carried off to
// the work folder; it waits under set_aside_path until the compile is over. The name is fixed so
// that the run's journal can name it before the compile starts.
class SetAside {
public:
    explicit SetAside(fs::path path) : path_(std::move(path)) {
        if (!host::entry_exists(path_)) {
            return;
        }
        const fs::path aside = set_aside_path(path_);
        if (host::entry_exists(aside)) {
            throw host::Error("Cannot set " + host::to_utf8(path_) +
                              " aside: " + host::to_utf8(aside) + " is in the way");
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

void remove_partial_output(const fs::path& compiled) noexcept {
    std::error_code ignored;
    if (fs::is_regular_file(fs::symlink_status(compiled, ignored))) {
        fs::remove(compiled, ignored);
    }
}

// Handed on in the sources' order, whatever order the compiles ended in.
void pass_on(const compiler::CompileResult& result, const archive::StageOutput& lines) {
    if (!result.output.empty()) {
        lines.say(result.output);
    }
    if (!result.diagnostics.empty()) {
        lines.diagnose(result.diagnostics);
    }
}

// The line on syntax the carried compiler lacks that line `line` of `source` uses, after a line
// break; empty when there is none or the source cannot be read again.
std::string syntax_hint_of(const fs::path& source, std::optional<int> line) {
    if (!line) {
        return {};
    }
    try {
        constexpr std::uintmax_t largest_read = 64 * 1024 * 1024;
        const std::optional<std::string> hint =
            carried_syntax_hint(host::read_file_bytes(source, largest_read), *line);
        return hint ? "\n" + *hint : std::string();
    } catch (const host::Error&) {
        return {};
    }
}

// Why the output of a compile that reported success cannot be taken; none when it can.
std::optional<std::string> missing_output(const fs::path& mpy_cross, const fs::path& compiled) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(compiled, error);
    if (!fs::exists(status)) {
        return host::to_utf8(mpy_cross) + " reported success but wrote no " +
               host::to_utf8(compiled);
    }
    if (!fs::is_regular_file(status)) {
        return host::to_utf8(mpy_cross) + " reported success but " + host::to_utf8(compiled) +
               " is not a regular file";
    }
    return std::nullopt;
}

// The sources' compiled files beside them while the stage runs: a package's own x.mpy set aside
// for the length of the stage, and whatever the compiler wrote for a source the stage has not
// taken, removed at its end however it ends. Declared before the compiles' pool, so that the
// compiles have ended when it goes.
class PendingOutputs {
public:
    explicit PendingOutputs(std::vector<fs::path> compiled) : compiled_(std::move(compiled)) {
        for (const fs::path& path : compiled_) {
            asides_.push_back(std::make_unique<SetAside>(path));
        }
    }
    PendingOutputs(const PendingOutputs&) = delete;
    PendingOutputs& operator=(const PendingOutputs&) = delete;
    ~PendingOutputs() {
        for (std::size_t index = 0; index < compiled_.size(); ++index) {
            if (asides_[index]) {
                remove_partial_output(compiled_[index]);
            }
        }
    }

    const fs::path& compiled(std::size_t index) const { return compiled_[index]; }

    // Source `index` is done with: its compiled file has been moved away (when there was one),
    // and the package's own comes back.
    void taken(std::size_t index) {
        asides_[index]->restore();
        asides_[index].reset();
    }

private:
    std::vector<fs::path> compiled_;
    std::vector<std::unique_ptr<SetAside>> asides_;
};

}  // namespace

fs::path set_aside_path(const fs::path& compiled) {
    return compiled.parent_path() /
           host::from_utf8("." + name_of(compiled) + std::string(texts::set_aside_suffix));
}

void convert_py_to_mpy(const BundlePlan& plan, const archive::Progress& progress,
                       const archive::StageOutput& lines) {
    compiler::MpyCrossCompiler compiler(1);
    convert_py_to_mpy(plan, compiler, progress, lines);
}

void convert_py_to_mpy(const BundlePlan& plan, const host::HostIdentity& host,
                       const fs::path& base_path, const archive::Progress& progress,
                       const archive::StageOutput& lines) {
    compiler::MpyCrossCompiler compiler(host, base_path, 1);
    convert_py_to_mpy(plan, compiler, progress, lines);
}

void convert_py_to_mpy(const BundlePlan& plan, compiler::Compiler& compiler,
                       const archive::Progress& progress, const archive::StageOutput& lines) {
    std::vector<const PlanEntry*> jobs;
    std::vector<fs::path> sources;
    std::vector<fs::path> compiled;
    for (const PlanEntry& entry : plan.entries) {
        if (!entry.shipped) {
            continue;
        }
        jobs.push_back(&entry);
        if (entry.action == EntryAction::copied) {
            continue;
        }
        // The compiler would wait for ever on a pipe and never end on a device.
        std::error_code error;
        const fs::file_status status = fs::status(entry.source_path, error);
        if (!fs::is_regular_file(status)) {
            throw host::Error("Cannot compile " + host::to_utf8(entry.source_path) + ": " +
                              (error ? error.message() : std::string("not a regular file")));
        }
        sources.push_back(entry.source_path);
        // The compiler writes x.mpy beside x.py.
        compiled.push_back(entry.source_path.parent_path() / entry.work_path.filename());
    }
    PendingOutputs pending(std::move(compiled));
    compiler::CompilePool pool(compiler, sources);
    std::size_t next_source = 0;
    for (std::size_t done = 0; done < jobs.size(); ++done) {
        const PlanEntry& job = *jobs[done];
        if (progress) {
            progress(job.source_path, done, jobs.size());
        }
        if (job.action == EntryAction::copied) {
            create_folder(job.work_path.parent_path());
            copy_with_permissions(job.source_path, job.work_path);
            take_time_of(job);
            continue;
        }
        const std::size_t index = next_source++;
        const compiler::CompileResult result = pool.take(index);
        pass_on(result, lines);
        if (!result.succeeded) {
            // What the compiler wrote of it, and of every source after it, goes with the stage.
            if (!compiler.carried() || !result.rejected) {
                throw CompileError(job.source_path, result.description, result.rejected,
                                   result.line);
            }
            // A foreign build says nothing of its version; ours is the one the tool carries.
            throw CompileError(
                job.source_path,
                result.description + "\n" + std::string(texts::carried_compiler_prefix) +
                    KPA_COMPILER_MICROPYTHON + std::string(texts::carried_compiler_suffix) +
                    syntax_hint_of(job.source_path, result.line),
                true, result.line);
        }
        const fs::path& output = pending.compiled(index);
        // An archive without the module would be a failure reported as success.
        if (const std::optional<std::string> missing = missing_output(compiler.program(), output)) {
            throw CompileError(job.source_path, *missing, false);
        }
        create_folder(job.work_path.parent_path());
        move_file(output, job.work_path);
        take_time_of(job);
        pending.taken(index);
    }
}

}  // namespace kpa::bundle
