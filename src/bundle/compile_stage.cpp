#include "bundle/compile_stage.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "bundle/initialiser_preface.h"
#include "bundle/work_folder.h"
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

void create_folder(const fs::path& folder) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) {
        throw host::Error("Cannot create the folder " + host::to_utf8(folder) + ": " +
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

// Within the run's own folders, so a copy is never needed.
void move_file(const fs::path& from, const fs::path& to) {
    std::error_code error;
    fs::rename(from, to, error);
    if (error) {
        throw host::Error("Cannot move " + host::to_utf8(from) + " to " + host::to_utf8(to) + ": " +
                          error.message());
    }
}

// What the compiler says of a copy, said of the package's source: the user knows that one.
class CopyNames {
public:
    CopyNames(const fs::path& copies, const fs::path& package)
        : copies_(host::to_utf8(copies) + "/"), package_(host::to_utf8(package) + "/") {}

    std::string operator()(std::string text) const {
        for (std::size_t at = text.find(copies_); at != std::string::npos;
             at = text.find(copies_, at + package_.size())) {
            text.replace(at, copies_.size(), package_);
        }
        return text;
    }

private:
    std::string copies_;
    std::string package_;
};

// Handed on in the sources' order, whatever order the compiles ended in.
void pass_on(const compiler::CompileResult& result, const archive::StageOutput& lines,
             const CopyNames& names) {
    if (!result.output.empty()) {
        lines.say(names(result.output));
    }
    if (!result.diagnostics.empty()) {
        lines.diagnose(names(result.diagnostics));
    }
}

// The hint for a failure's message, after a line break; empty when there is none.
std::string hint_line(const fs::path& copy, std::optional<int> line, std::string_view preface) {
    const std::optional<std::string> hint = user_syntax_hint(copy, line, preface);
    return hint ? "\n" + *hint : std::string();
}

// Why the output of a compile that reported success cannot be taken, naming it as beside the
// package's source; none when it can.
std::optional<std::string> missing_output(const fs::path& mpy_cross, const fs::path& compiled,
                                          const fs::path& named) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(compiled, error);
    if (!fs::exists(status)) {
        return host::to_utf8(mpy_cross) + " reported success but wrote no " + host::to_utf8(named);
    }
    if (!fs::is_regular_file(status)) {
        return host::to_utf8(mpy_cross) + " reported success but " + host::to_utf8(named) +
               " is not a regular file";
    }
    return std::nullopt;
}

// Where the copy of `entry`'s source is compiled: its place below the package, below `folder`.
fs::path copy_path(const BundlePlan& plan, const PlanEntry& entry, const fs::path& folder) {
    return folder / relative_source(plan, entry);
}

fs::path compiled_path(const fs::path& copy, const PlanEntry& entry) {
    return copy.parent_path() / entry.work_path.filename();
}

}  // namespace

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
    const PackageReader package(plan);
    convert_py_to_mpy(plan, package, compiler, {}, progress, lines);
}

void convert_py_to_mpy(const BundlePlan& plan, const PackageReader& package,
                       compiler::Compiler& compiler, const WorkSources& sources,
                       const archive::Progress& progress, const archive::StageOutput& lines) {
    std::optional<WorkFolder> own_folder;
    if (sources.folder.empty()) {
        own_folder.emplace(plan.folder_path);
    }
    const fs::path& folder = own_folder ? own_folder->path() : sources.folder;
    const CopyNames names(folder, plan.folder_path);

    // Every copy is made before the first compile: a compile may start ahead of its turn.
    std::vector<const PlanEntry*> jobs;
    std::vector<fs::path> copies;
    std::vector<PackageReader::Copy> from_package;
    for (const PlanEntry& entry : plan.entries) {
        if (!entry.shipped) {
            continue;
        }
        jobs.push_back(&entry);
        if (entry.action == EntryAction::copied) {
            continue;
        }
        const fs::path copy = copy_path(plan, entry, folder);
        create_folder(copy.parent_path());
        if (entry.action == EntryAction::generated && sources.module_text) {
            host::write_file_bytes(copy, *sources.module_text);
        } else {
            from_package.push_back({&entry, copy,
                                    takes_preface(entry)
                                        ? std::string_view(sources.initialiser_preface)
                                        : std::string_view()});
        }
        copies.push_back(copy);
    }
    package.copy_all(from_package);
    compiler::CompilePool pool(compiler, copies);
    std::size_t next_source = 0;
    for (std::size_t done = 0; done < jobs.size(); ++done) {
        const PlanEntry& job = *jobs[done];
        if (progress) {
            progress(job.source_path, done, jobs.size());
        }
        if (job.action == EntryAction::copied) {
            continue;
        }
        const std::size_t index = next_source++;
        compiler::CompileResult result = pool.take(index);
        const std::string_view preface =
            takes_preface(job) ? std::string_view(sources.initialiser_preface) : std::string_view();
        to_user_lines(result, preface);
        pass_on(result, lines, names);
        if (!result.succeeded) {
            const std::string description = names(result.description);
            if (!compiler.carried() || !result.rejected) {
                throw CompileError(job.source_path, description, result.rejected, result.line);
            }
            // A foreign build says nothing of its version; ours is the one the tool carries.
            // Read from the copy the compiler was given, whose lines its diagnostic counts.
            throw CompileError(job.source_path,
                               description + "\n" + std::string(texts::carried_compiler_prefix) +
                                   KPA_COMPILER_MICROPYTHON +
                                   std::string(texts::carried_compiler_suffix) +
                                   hint_line(copies[index], result.line, preface),
                               true, result.line);
        }
        const fs::path output = compiled_path(copies[index], job);
        // An archive without the module would be a failure reported as success.
        if (const std::optional<std::string> missing =
                missing_output(compiler.program(), output, compiled_path(job.source_path, job))) {
            throw CompileError(job.source_path, *missing, false);
        }
        create_folder(job.work_path.parent_path());
        move_file(output, job.work_path);
        take_time_of(job);
    }
}

}  // namespace kpa::bundle
