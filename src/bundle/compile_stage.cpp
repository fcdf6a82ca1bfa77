#include "bundle/compile_stage.h"

#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "bundle/compile_pool.h"
#include "bundle/mpy_cross_compiler.h"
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

void remove_partial_output(const fs::path& compiled) noexcept {
    std::error_code ignored;
    if (fs::is_regular_file(fs::symlink_status(compiled, ignored))) {
        fs::remove(compiled, ignored);
    }
}

// Handed on in the sources' order, whatever order the compiles ended in.
void pass_on(const CompileResult& result) {
    std::cout << result.output;
    std::cout.flush();
    std::cerr << result.diagnostics;
    std::cerr.flush();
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
    return name == texts::journal_file || name == texts::journal_temp_file ||
           name == texts::lock_file;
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
    MpyCrossCompiler compiler(host, base_path, 1);
    convert_py_to_mpy(src_folder, dst_folder, exclude_folder, compiler, progress);
}

void convert_py_to_mpy(const fs::path& src_folder, const fs::path& dst_folder,
                       const fs::path& exclude_folder, Compiler& compiler,
                       const Progress& progress) {
    const std::optional<fs::path> excluded =
        exclude_folder.empty() ? std::nullopt : std::optional(comparable_path(exclude_folder));
    const std::vector<Job> jobs =
        plan_walk(comparable_path(src_folder), comparable_path(dst_folder), excluded);
    std::vector<fs::path> sources;
    std::vector<fs::path> compiled;
    for (const Job& job : jobs) {
        const std::string name = name_of(job.file);
        if (!is_source(name)) {
            continue;
        }
        // The compiler would wait for ever on a pipe and never end on a device.
        std::error_code error;
        const fs::file_status status = fs::status(job.file, error);
        if (!fs::is_regular_file(status)) {
            throw Error("Cannot compile " + to_utf8(job.file) + ": " +
                        (error ? error.message() : std::string("not a regular file")));
        }
        sources.push_back(job.file);
        compiled.push_back(job.file.parent_path() / from_utf8(compiled_name(name)));
    }

    PendingOutputs pending(std::move(compiled));
    CompilePool pool(compiler, sources);
    std::size_t next_source = 0;
    for (std::size_t done = 0; done < jobs.size(); ++done) {
        const Job& job = jobs[done];
        if (progress) {
            progress(job.file, done, jobs.size());
        }
        if (!is_source(name_of(job.file))) {
            create_folder(job.out_folder);
            copy_with_permissions(job.file, job.out_folder / job.file.filename());
            continue;
        }
        const std::size_t index = next_source++;
        const CompileResult result = pool.take(index);
        pass_on(result);
        if (!result.succeeded) {
            // What the compiler wrote of it, and of every source after it, goes with the stage.
            if (!compiler.carried()) {
                throw CompileError(job.file, result.description);
            }
            // A foreign build says nothing of its version; ours is the one the tool carries.
            throw CompileError(job.file, result.description + "\n" +
                                             std::string(texts::carried_compiler_prefix) +
                                             KPA_COMPILER_MICROPYTHON +
                                             std::string(texts::carried_compiler_suffix));
        }
        const fs::path& output = pending.compiled(index);
        // An archive without the module would be a failure reported as success.
        if (const std::optional<std::string> missing = missing_output(compiler.program(), output)) {
            throw CompileError(job.file, *missing, false);
        }
        create_folder(job.out_folder);
        move_file(output, job.out_folder / output.filename());
        pending.taken(index);
    }
}

}  // namespace kpa::bundle
