#include "bundle/build_bundle.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <system_error>
#include <vector>

#include "archive/archive.h"
#include "bundle/compile_stage.h"
#include "bundle/early_deflate.h"
#include "bundle/float_notes.h"
#include "bundle/initialiser_preface.h"
#include "bundle/package_reader.h"
#include "bundle/save_path.h"
#include "bundle/work_folder.h"
#include "bundle/zip_plan.h"
#include "host/error.h"
#include "host/host.h"
#include "host/interrupt.h"
#include "host/paths.h"
#include "manifest/manifest_module.h"
#include "texts/texts.h"

namespace kpa::bundle {

namespace fs = std::filesystem;

namespace {

// Shows a stage's progress while it lasts and takes the window away at its end, however the
// stage ends.
class ProgressScope {
public:
    ProgressScope(Frontend& frontend, const std::string& file_name, const fs::path& relative_to)
        : frontend_(frontend), relative_to_(relative_to) {
        frontend_.begin_progress(std::string(texts::progress_title_prefix) + file_name +
                                 std::string(texts::progress_title_suffix));
    }
    ProgressScope(const ProgressScope&) = delete;
    ProgressScope& operator=(const ProgressScope&) = delete;
    ~ProgressScope() { frontend_.end_progress(); }

    // Also the safe point between files: a stop signal or the user's Cancel ends the work here.
    archive::Progress callback() const {
        return [this](const fs::path& file, std::size_t done, std::size_t total) {
            frontend_.update_progress(host::to_utf8(file.lexically_relative(relative_to_)), done,
                                      total);
            host::stop_if_signalled();
            if (frontend_.cancel_requested()) {
                throw host::Interrupted(0);
            }
        };
    }

private:
    Frontend& frontend_;
    fs::path relative_to_;
};

// The stages' lines, handed to the front-end.
archive::StageOutput lines_for(Frontend& frontend) {
    return {[&frontend](const std::string& text) { frontend.show_output(text); },
            [&frontend](const std::string& text) { frontend.show_diagnostics(text); }};
}

Outcome write_archive(Frontend& frontend, const BundlePlan& plan, const PackageReader& package,
                      const fs::path& output_path, EarlyDeflate& deflated) {
    try {
        SaveFolders folders(output_path.parent_path());
        const ProgressScope progress(frontend, plan.file_name, plan.temp_folder);
        zip_plan(plan, package, output_path, archive::archive_style_from_environment(),
                 progress.callback(), {}, lines_for(frontend), &deflated.finish());
        folders.keep();
    } catch (const host::Interrupted&) {
        throw;
    } catch (const std::exception& error) {
        return {RunEnd::bundling_failed, error.what(), {}};
    }
    return {RunEnd::bundled, {}, output_path};
}

// A source as the user knows it, by its path in the package (lib/face.py).
fs::path path_in_package(const fs::path& source, const fs::path& folder_path) {
    const fs::path relative =
        host::comparable_path(source).lexically_relative(host::comparable_path(folder_path));
    return relative.empty() || *relative.begin() == ".." ? source : relative;
}

// Float literals the compiler changed: worth a word before the archive, never a stop. Each
// source the plan compiled is read from the copy the compiler was given, in the plan's order.
// The compiler's notice about itself (a compile cache it could not use), when it has one, joins
// them.
void tell_float_notes(Frontend& frontend, const BundlePlan& plan, const WorkSources& sources,
                      compiler::Compiler& compiler) {
    std::vector<CompiledSource> compiled;
    const int added = preface_lines(sources.initialiser_preface);
    for (const PlanEntry& entry : plan.entries) {
        if (entry.shipped && entry.action == EntryAction::compiled) {
            compiled.push_back({entry.source, sources.folder / relative_source(plan, entry),
                                entry.work_path, takes_preface(entry) ? added : 0});
        }
    }
    std::vector<Problem> notes;
    if (std::string notice = compiler.notice(); !notice.empty()) {
        notes.push_back({std::move(notice), {}, {}, {}, {}, Severity::note});
    }
    // Notes are never worth failing a run for: without their folder there are none.
    const fs::path scratch = sources.folder.parent_path() / "literals";
    std::error_code cannot_make;
    fs::create_directories(scratch, cannot_make);
    if (!cannot_make) {
        for (Problem& note : float_notes(compiled, compiler, scratch)) {
            notes.push_back(std::move(note));
        }
    }
    if (!notes.empty()) {
        frontend.show_notes(notes);
    }
}

// The phase up to the outcome the user is to be told, in the run's own work folder: `plan`'s work
// paths lie in it, and the sources' copies in `copies`.
Outcome build_in(Frontend& frontend, const BundlePlan& plan, const PackageReader& package,
                 const manifest::ManifestValue& manifest, compiler::Compiler& compiler,
                 const fs::path& copies) {
    const fs::path& folder_path = plan.folder_path;
    const std::string& file_name = plan.file_name;
    const WorkSources sources{copies, manifest::format_manifest_module(manifest),
                              initialiser_preface()};
    // Beside the compiles, which leave processors to spare while they wait on each other.
    EarlyDeflate deflated(plan, package, copies.parent_path() / "deflated",
                          std::clamp(host::usable_processors() / 4, 1u, 4u));
    try {
        const ProgressScope progress(frontend, file_name, folder_path);
        convert_py_to_mpy(plan, package, compiler, sources, progress.callback(),
                          lines_for(frontend));
    } catch (const CompileError& failure) {
        compiler.release();
        const fs::path source = path_in_package(failure.source(), folder_path);
        return {RunEnd::compile_failed,
                failure.description(),
                source,
                0,
                {failure.description(),
                 host::to_utf8(source.generic_string()),
                 failure.line(),
                 {},
                 {}}};
    }
    deflated.add_compiled();
    tell_float_notes(frontend, plan, sources, compiler);
    // The compiles are over: Node.js ends while the archive is written.
    compiler.release();

    // Beside the package, never in it: an archive saved inside would replace the package's own
    // files, be deleted by the restore, or ship in the next bundle.
    const std::string extension(texts::archive_extension);
    fs::path output_path;
    while (output_path.empty()) {
        const fs::path chosen = frontend.choose_save_path(
            std::string(texts::save_title), extension,
            {{std::string(texts::archive_file_type), std::string(texts::archive_pattern)}},
            file_name + extension, host::comparable_path(folder_path).parent_path());
        host::stop_if_signalled();
        if (chosen.empty()) {
            return {RunEnd::no_save_path, {}, {}};
        }
        const SavePlace place =
            resolve_save_path(chosen, folder_path, frontend.makes_save_folders());
        if (place.path.empty()) {
            frontend.show_warning(std::string(texts::warning_title), place.refusal);
            host::stop_if_signalled();
        }
        output_path = place.path;
    }

    return write_archive(frontend, plan, package, output_path, deflated);
}

}  // namespace

Outcome build_bundle(Frontend& frontend, const BundlePlan& plan,
                     const manifest::ManifestValue& manifest, compiler::Compiler& compiler) {
    // Before anything is made: a compiler that cannot run is told up front.
    compiler.check_ready();
    // The package is only read: whatever the compiler, or anything it starts, writes lands here,
    // in a folder of this run's own that goes with it.
    const WorkFolder work(plan.folder_path);
    const fs::path copies = work.path() / "sources";
    const BundlePlan work_plan = in_work_folder(plan, work.path() / "archive");
    const PackageReader package(work_plan);
    Outcome outcome;
    try {
        outcome = build_in(frontend, work_plan, package, manifest, compiler, copies);
    } catch (const host::Interrupted& stop) {
        if (stop.signal_number() != 0) {
            throw;
        }
        outcome = {RunEnd::cancelled, {}, {}};
    }
    tell(frontend, outcome);
    return outcome;
}

}  // namespace kpa::bundle
