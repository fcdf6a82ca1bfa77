#include "bundle/build_bundle.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include "bundle/archive.h"
#include "bundle/compile_server.h"
#include "bundle/compile_stage.h"
#include "bundle/float_notes.h"
#include "bundle/journal.h"
#include "bundle/mpy_cross_compiler.h"
#include "bundle/save_path.h"
#include "bundle/texts.h"
#include "host/error.h"
#include "host/interrupt.h"
#include "host/paths.h"
#include "manifest/manifest_module.h"

namespace kpa::bundle {

namespace fs = std::filesystem;

namespace {

const fs::path work_folder_name = from_utf8(texts::work_folder);
const fs::path module_file_name = from_utf8(texts::module_file);
const fs::path initialiser_file_name = from_utf8(texts::initialiser_file);

fs::file_time_type modified(const fs::path& path) {
    std::error_code error;
    const fs::file_time_type time = fs::last_write_time(path, error);
    if (error) {
        throw Error("Cannot read the modification time of " + to_utf8(path) + ": " +
                    error.message());
    }
    return time;
}

// A file the phase rewrites (bytes, permissions, time) or, when there is no regular file there,
// creates. Throws Error when it cannot be read.
JournalFile journal_file(const fs::path& root, const fs::path& name) {
    const fs::path path = root / name;
    JournalFile file{name, std::nullopt, fs::perms::none, {}};
    std::error_code ignored;
    if (fs::is_regular_file(fs::symlink_status(path, ignored))) {
        if (const std::optional<OriginalFile> original = keep_original_file(path)) {
            file.bytes = original->bytes;
            file.permissions = original->permissions;
            file.modified = modified(path);
        }
    }
    return file;
}

// The initialiser the import line goes into; none when it is not there or cannot be read, and
// then the line cannot go in either.
std::optional<JournalFile> journal_initialiser(const fs::path& root) {
    try {
        JournalFile file = journal_file(root, initialiser_file_name);
        return file.bytes ? std::optional(file) : std::nullopt;
    } catch (const Error&) {
        return std::nullopt;
    }
}

// Everything the phase will change in the package folder, found before it changes anything.
Journal plan_changes(const BundlePlan& plan) {
    const fs::path& root = plan.folder_path;
    Journal journal;
    journal.work_folder = work_folder_name;
    std::set<fs::path> folders{fs::path()};
    journal.folders.push_back({fs::path(), modified(root)});

    for (const fs::path& output : plan.compiler_outputs()) {
        const fs::path relative = output.lexically_relative(root);
        JournalOutput entry{relative, std::nullopt};
        if (entry_exists(output)) {
            const fs::path aside = set_aside_path(output);
            // Not ours to write over: no journal claims it.
            if (entry_exists(aside)) {
                throw Error("The package folder already holds " + to_utf8(aside) +
                            "; remove it and bundle again");
            }
            entry.aside = aside.lexically_relative(root);
        }
        journal.outputs.push_back(entry);
        if (const fs::path folder = relative.parent_path(); folders.insert(folder).second) {
            journal.folders.push_back({folder, modified(root / folder)});
        }
    }

    if (std::optional<JournalFile> initialiser = journal_initialiser(root)) {
        journal.files.push_back(std::move(*initialiser));
    }
    journal.files.push_back(journal_file(root, module_file_name));
    return journal;
}

// The build phase's changes to the package folder: the generated manifest.py (over the
// package's own one), the import line in __init__.py, the work folder, what the compiler writes
// beside the sources, and the times of the folders and files these touch. The journal that
// describes them is on the disk before any is made; they are undone from it at every end of the
// phase, and by the next run or `kpa-bundler restore` at any other.
class PackageChanges {
public:
    explicit PackageChanges(const BundlePlan& plan)
        : folder_path_(plan.folder_path),
          temp_folder_(plan.temp_folder),
          journal_(plan_changes(plan)) {
        write_journal(folder_path_, journal_);
    }
    PackageChanges(const PackageChanges&) = delete;
    PackageChanges& operator=(const PackageChanges&) = delete;

    const fs::path& temp_folder() const { return temp_folder_; }

    // Before the archive's own file is created: from then on, a restore deletes it if it is there.
    void record_archive_part(const fs::path& part) {
        journal_.archive_part = part;
        write_journal(folder_path_, journal_);
    }

    // Every step is tried even after one fails; the text of the failures, empty when none.
    std::string undo() noexcept {
        try {
            restore_from_journal(folder_path_, journal_);
        } catch (const std::exception& error) {
            return error.what();
        }
        return {};
    }

private:
    fs::path folder_path_;
    fs::path temp_folder_;
    Journal journal_;
};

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
    Progress callback() const {
        return [this](const fs::path& file, std::size_t done, std::size_t total) {
            frontend_.update_progress(to_utf8(file.lexically_relative(relative_to_)), done, total);
            stop_if_signalled();
            if (frontend_.cancel_requested()) {
                throw Interrupted(0);
            }
        };
    }

private:
    Frontend& frontend_;
    fs::path relative_to_;
};

// The stages' lines, handed to the front-end.
StageOutput lines_for(Frontend& frontend) {
    return {[&frontend](const std::string& text) { frontend.show_output(text); },
            [&frontend](const std::string& text) { frontend.show_diagnostics(text); }};
}

void create_work_folder(const fs::path& temp_folder) {
    std::error_code error;
    fs::create_directories(temp_folder, error);
    if (error) {
        throw Error("Cannot create the work folder " + to_utf8(temp_folder) + ": " +
                    error.message());
    }
}

Outcome write_archive(Frontend& frontend, const BundlePlan& plan, PackageChanges& changes,
                      const fs::path& output_path) {
    try {
        const ProgressScope progress(frontend, plan.file_name, plan.temp_folder);
        zip_plan(
            plan, output_path, archive_style_from_environment(), progress.callback(),
            [&changes](const fs::path& part) { changes.record_archive_part(part); },
            lines_for(frontend));
    } catch (const Interrupted&) {
        throw;
    } catch (const std::exception& error) {
        return {RunEnd::bundling_failed, error.what(), {}};
    }
    return {RunEnd::bundled, {}, output_path};
}

// A source as the user knows it, by its path in the package (lib/face.py).
fs::path path_in_package(const fs::path& source, const fs::path& folder_path) {
    const fs::path relative =
        comparable_path(source).lexically_relative(comparable_path(folder_path));
    return relative.empty() || *relative.begin() == ".." ? source : relative;
}

// Float literals the compiler changed: worth a word before the archive, never a stop.
void tell_float_notes(Frontend& frontend, const fs::path& folder_path,
                      const fs::path& temp_folder) {
    std::vector<std::string> lines;
    for (const FloatNote& note : work_folder_float_notes(folder_path, temp_folder)) {
        lines.push_back(describe(note));
    }
    if (!lines.empty()) {
        frontend.show_notes(lines);
    }
}

// The phase up to the outcome the user is to be told; the caller tells it and undoes the
// package changes, however they end.
Outcome build_in(Frontend& frontend, const BundlePlan& plan, const ManifestValue& manifest,
                 PackageChanges& changes, Compiler& compiler) {
    const fs::path& folder_path = plan.folder_path;
    const std::string& file_name = plan.file_name;
    convert_yml_to_py(folder_path / module_file_name, manifest);
    manifest_import_init(folder_path);

    const fs::path& temp_folder = changes.temp_folder();
    create_work_folder(temp_folder);
    try {
        const ProgressScope progress(frontend, file_name, folder_path);
        convert_py_to_mpy(plan, compiler, progress.callback(), lines_for(frontend));
    } catch (const CompileError& failure) {
        return {RunEnd::compile_failed, failure.description(),
                path_in_package(failure.source(), folder_path)};
    }
    tell_float_notes(frontend, folder_path, temp_folder);

    // Beside the package, never in it: an archive saved inside would replace the package's own
    // files, be deleted by the restore, or ship in the next bundle.
    const std::string extension(texts::archive_extension);
    fs::path output_path;
    while (output_path.empty()) {
        const fs::path chosen = frontend.choose_save_path(
            std::string(texts::save_title), extension,
            {{std::string(texts::archive_file_type), std::string(texts::archive_pattern)}},
            file_name + extension, comparable_path(folder_path).parent_path());
        stop_if_signalled();
        if (chosen.empty()) {
            return {RunEnd::no_save_path, {}, {}};
        }
        const SavePlace place = resolve_save_path(chosen, folder_path);
        if (place.path.empty()) {
            frontend.show_warning(std::string(texts::warning_title), place.refusal);
            stop_if_signalled();
        }
        output_path = place.path;
    }

    return write_archive(frontend, plan, changes, output_path);
}

}  // namespace

Outcome build_bundle(Frontend& frontend, const BundlePlan& plan, const ManifestValue& manifest) {
    // Before anything in the folder changes: a compiler that cannot run is told up front.
    check_compiler_ready();
    // The run's: its server starts at the first source and ends with the run, however it ends.
    MpyCrossCompiler compiler(compile_jobs(frontend.compile_jobs()));

    PackageChanges changes(plan);
    Outcome outcome;
    try {
        try {
            outcome = build_in(frontend, plan, manifest, changes, compiler);
        } catch (const Interrupted& stop) {
            if (stop.signal_number() != 0) {
                throw;
            }
            outcome = {RunEnd::cancelled, {}, {}};
        }
        // Told before the restore: while the user reads it, the work folder is still there.
        tell(frontend, outcome);
    } catch (const std::exception& error) {
        const std::string undo_failures = changes.undo();
        if (undo_failures.empty()) {
            throw;
        }
        throw Error(std::string(error.what()) + "\n" + undo_failures);
    } catch (...) {
        changes.undo();
        throw;
    }
    if (const std::string undo_failures = changes.undo(); !undo_failures.empty()) {
        throw Error(undo_failures);
    }
    return outcome;
}

}  // namespace kpa::bundle
