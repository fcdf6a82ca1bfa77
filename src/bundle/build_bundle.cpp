#include "bundle/build_bundle.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <system_error>
#include <thread>
#include <vector>

#include "archive/archive.h"
#include "bundle/compile_stage.h"
#include "bundle/float_notes.h"
#include "bundle/save_path.h"
#include "bundle/zip_plan.h"
#include "cache/cached_compiler.h"
#include "compiler/compile_server.h"
#include "compiler/mpy_cross_compiler.h"
#include "host/confined_folder.h"
#include "host/error.h"
#include "host/interrupt.h"
#include "host/paths.h"
#include "journal/journal.h"
#include "manifest/manifest_module.h"
#include "texts/texts.h"

namespace kpa::bundle {

namespace fs = std::filesystem;

namespace {

const fs::path work_folder_name = host::from_utf8(texts::work_folder);
const fs::path module_file_name = host::from_utf8(texts::module_file);
const fs::path initialiser_file_name = host::from_utf8(texts::initialiser_file);

fs::file_time_type modified(const fs::path& path) {
    std::error_code error;
    const fs::file_time_type time = fs::last_write_time(path, error);
    if (error) {
        throw host::Error("Cannot read the modification time of " + host::to_utf8(path) + ": " +
                          error.message());
    }
    return time;
}

// The initialiser the import line goes into, as it is before the run; none when it is not there
// or cannot be read, and then the line cannot go in either.
std::optional<journal::JournalAmended> journal_initialiser(const fs::path& root) {
    const fs::path path = root / initialiser_file_name;
    std::error_code ignored;
    if (!fs::is_regular_file(fs::symlink_status(path, ignored))) {
        return std::nullopt;
    }
    try {
        const std::optional<manifest::OriginalFile> original = manifest::keep_original_file(path);
        if (!original) {
            return std::nullopt;
        }
        std::string added(manifest::import_line);
        added += manifest::line_break();
        return journal::JournalAmended{initialiser_file_name,  added,
                                       original->bytes.size(), journal::digest_of(original->bytes),
                                       original->permissions,  modified(path)};
    } catch (const host::Error&) {
        return std::nullopt;
    }
}

fs::path relative_aside(const fs::path& root, const fs::path& path) {
    const fs::path aside = set_aside_path(path);
    // Not ours to write over: no journal claims it.
    if (host::entry_exists(aside)) {
        throw host::Error("The package folder already holds " + host::to_utf8(aside) +
                          "; remove it and bundle again");
    }
    return aside.lexically_relative(root);
}

// Everything the phase will change in the package folder, found before it changes anything.
journal::Journal plan_changes(const BundlePlan& plan, const std::string& module_text) {
    const fs::path& root = plan.folder_path;
    journal::Journal journal;
    journal.temp_folder = work_folder_name;
    std::set<fs::path> folders{fs::path()};
    journal.folders.push_back({fs::path(), modified(root)});

    for (const fs::path& output : plan.compiler_outputs()) {
        const fs::path relative = output.lexically_relative(root);
        journal::JournalOutput entry{relative, std::nullopt};
        if (host::entry_exists(output)) {
            entry.aside = relative_aside(root, output);
        }
        journal.outputs.push_back(entry);
        if (const fs::path folder = relative.parent_path(); folders.insert(folder).second) {
            journal.folders.push_back({folder, modified(root / folder)});
        }
    }

    if (std::optional<journal::JournalAmended> initialiser = journal_initialiser(root)) {
        journal.amended.push_back(std::move(*initialiser));
    }
    // The package's own manifest.py waits under its set-aside name, moved, never read.
    journal::JournalWritten module{module_file_name, module_text.size(),
                                   journal::digest_of(module_text), std::nullopt};
    std::error_code ignored;
    if (fs::is_regular_file(fs::symlink_status(root / module_file_name, ignored))) {
        module.aside = relative_aside(root, root / module_file_name);
    }
    journal.written.push_back(std::move(module));
    return journal;
}

// The build phase's changes to the package folder: the generated manifest.py (the package's own
// one set aside), the import line in __init__.py, the work folder, what the compiler writes
// beside the sources, and the times of the folders and files these touch. The journal that
// describes them is on the disk before any is made; they are undone from it at every end of the
// phase, and by the next run or `kpa-bundler restore` at any other. While the object lives, a
// thread touches the journal every heartbeat: the restore tells the run's outputs from the user's
// later ones by that time.
class PackageChanges {
public:
    PackageChanges(const BundlePlan& plan, const manifest::ManifestValue& manifest)
        : folder_path_(plan.folder_path),
          temp_folder_(plan.temp_folder),
          module_text_(manifest::format_manifest_module(manifest)),
          journal_(plan_changes(plan, module_text_)) {
        journal::write_journal(folder_path_, journal_);
        heartbeat_ = std::jthread([folder = folder_path_](std::stop_token stop) {
            std::mutex mutex;
            std::condition_variable_any wake;
            std::unique_lock lock(mutex);
            while (!stop.stop_requested()) {
                journal::touch_journal(folder);
                wake.wait_for(lock, stop, journal::journal_heartbeat, [] { return false; });
            }
        });
    }
    PackageChanges(const PackageChanges&) = delete;
    PackageChanges& operator=(const PackageChanges&) = delete;

    const fs::path& temp_folder() const { return temp_folder_; }

    // Step 1: the module in place of the package's own, which is moved aside, never copied.
    void write_module() {
        host::ConfinedFolder package(folder_path_, false);
        const journal::JournalWritten& module = journal_.written.front();
        const fs::path path = folder_path_ / module.path;
        if (module.aside) {
            package.rename(module.path, *module.aside);
        }
        if (package.facts(module.path).kind == host::EntryFacts::Kind::folder) {
            throw host::Error("Cannot write " + host::to_utf8(path) + ": " +
                              std::generic_category().message(EISDIR));
        }
        try {
            package.write_new(module.path, module_text_, fs::perms(0666));
        } catch (const host::FolderError& error) {
            throw host::Error("Cannot write " + host::to_utf8(path) + ": " + error.reason());
        }
    }

    // Step 2: the import line at the top of __init__.py, the file replaced whole so that a kill
    // leaves it either as it was or with the line. As before, a failure leaves it as it was and
    // the run goes on without the line.
    void add_import_line() noexcept {
        if (journal_.amended.empty()) {
            return;
        }
        const journal::JournalAmended& initialiser = journal_.amended.front();
        try {
            host::ConfinedFolder package(folder_path_, false);
            const host::EntryFacts facts = package.facts(initialiser.path);
            if (facts.kind != host::EntryFacts::Kind::regular) {
                return;
            }
            const std::string content = package.read(initialiser.path, facts.size);
            const fs::path temp = initialiser.path.parent_path() /
                                  host::from_utf8("." + host::to_utf8(initialiser.path.filename()) +
                                                  std::string(texts::replace_suffix));
            package.replace(initialiser.path, temp, initialiser.added + content, facts);
        } catch (...) {
        }
    }

    // Before the archive's own file is created: from then on, a restore deletes it if it is there.
    void record_archive_part(const fs::path& part) {
        journal_.archive_part = part;
        journal::write_journal(folder_path_, journal_);
    }

    // Every step is tried even after one fails; the text of the failures, empty when none.
    std::string undo() noexcept {
        heartbeat_ = {};
        try {
            journal::restore_from_journal(folder_path_, journal_);
        } catch (const std::exception& error) {
            return error.what();
        }
        return {};
    }

private:
    fs::path folder_path_;
    fs::path temp_folder_;
    std::string module_text_;
    journal::Journal journal_;
    std::jthread heartbeat_;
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

void create_work_folder(const fs::path& temp_folder) {
    std::error_code error;
    fs::create_directories(temp_folder, error);
    if (error) {
        throw host::Error("Cannot create the work folder " + host::to_utf8(temp_folder) + ": " +
                          error.message());
    }
}

Outcome write_archive(Frontend& frontend, const BundlePlan& plan, PackageChanges& changes,
                      const fs::path& output_path) {
    try {
        const ProgressScope progress(frontend, plan.file_name, plan.temp_folder);
        zip_plan(
            plan, output_path, archive::archive_style_from_environment(), progress.callback(),
            [&changes](const fs::path& part) { changes.record_archive_part(part); },
            lines_for(frontend));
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

// Float literals the compiler changed: worth a word before the archive, never a stop.
// The compile cache's notice, when it was not used, joins them.
void tell_float_notes(Frontend& frontend, const fs::path& folder_path, const fs::path& temp_folder,
                      const std::string& cache_notice) {
    std::vector<std::string> lines;
    if (!cache_notice.empty()) {
        lines.push_back(cache_notice);
    }
    for (const FloatNote& note : work_folder_float_notes(folder_path, temp_folder)) {
        lines.push_back(describe(note));
    }
    if (!lines.empty()) {
        frontend.show_notes(lines);
    }
}

// The phase up to the outcome the user is to be told; the caller tells it and undoes the
// package changes, however they end.
Outcome build_in(Frontend& frontend, const BundlePlan& plan, PackageChanges& changes,
                 cache::CachedCompiler& compiler) {
    const fs::path& folder_path = plan.folder_path;
    const std::string& file_name = plan.file_name;
    changes.write_module();
    changes.add_import_line();

    const fs::path& temp_folder = changes.temp_folder();
    create_work_folder(temp_folder);
    try {
        const ProgressScope progress(frontend, file_name, folder_path);
        convert_py_to_mpy(plan, compiler, progress.callback(), lines_for(frontend));
    } catch (const CompileError& failure) {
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
    tell_float_notes(frontend, folder_path, temp_folder, compiler.notice());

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
        const SavePlace place = resolve_save_path(chosen, folder_path);
        if (place.path.empty()) {
            frontend.show_warning(std::string(texts::warning_title), place.refusal);
            host::stop_if_signalled();
        }
        output_path = place.path;
    }

    return write_archive(frontend, plan, changes, output_path);
}

}  // namespace

Outcome build_bundle(Frontend& frontend, const BundlePlan& plan,
                     const manifest::ManifestValue& manifest) {
    // Before anything in the folder changes: a compiler that cannot run is told up front.
    compiler::check_compiler_ready();
    // The run's: its server starts at the first source and ends with the run, however it ends.
    compiler::MpyCrossCompiler mpy_cross(compiler::compile_jobs(frontend.compile_jobs()),
                                         frontend.compile_time_limit());
    cache::CachedCompiler compiler(mpy_cross, frontend.uses_compile_cache()
                                                  ? cache::open_user_cache(plan.folder_path)
                                                  : cache::OpenedCache{});

    PackageChanges changes(plan, manifest);
    Outcome outcome;
    try {
        try {
            outcome = build_in(frontend, plan, changes, compiler);
        } catch (const host::Interrupted& stop) {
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
        throw host::Error(std::string(error.what()) + "\n" + undo_failures);
    } catch (...) {
        changes.undo();
        throw;
    }
    if (const std::string undo_failures = changes.undo(); !undo_failures.empty()) {
        throw host::Error(undo_failures);
    }
    return outcome;
}

}  // namespace kpa::bundle
