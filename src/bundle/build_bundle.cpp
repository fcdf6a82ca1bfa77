#include "bundle/build_bundle.h"

#include <exception>
#include <optional>
#include <system_error>

#include "bundle/archive.h"
#include "bundle/compile_server.h"
#include "bundle/compile_stage.h"
#include "bundle/error.h"
#include "bundle/file_rules.h"
#include "bundle/manifest_module.h"
#include "bundle/paths.h"
#include "ui/ui.h"

namespace kpa::bundle {

namespace fs = std::filesystem;

namespace {

const char* const work_folder_name = "temp_mpy";
const char* const module_file_name = "manifest.py";
const char* const initialiser_file_name = "__init__.py";

bool entry_exists(const fs::path& path) {
    std::error_code ignored;
    return fs::exists(fs::symlink_status(path, ignored));
}

// The phase writes over manifest.py and into __init__.py and puts both back: only regular files
// can be (a folder refuses the write). Through a link to nothing the module would land outside
// the package and the restore would delete the link; a pipe would keep the tool waiting for ever.
bool cannot_be_amended(const fs::path& path) {
    if (!entry_exists(path)) {
        return false;
    }
    std::error_code ignored;
    const fs::file_status target = fs::status(path, ignored);
    return !fs::is_regular_file(target) && !fs::is_directory(target);
}

// The initialiser before the import line goes in; none when it is not there or cannot be read,
// and then the line cannot go in either.
std::optional<OriginalFile> keep_initialiser(const fs::path& path) {
    try {
        return keep_original_file(path);
    } catch (const Error&) {
        return std::nullopt;
    }
}

// The build phase's changes to the package folder: the generated manifest.py (over the
// package's own one, which is kept), the import line in __init__.py and the work folder. They
// are undone at every end of the phase.
class PackageChanges {
public:
    explicit PackageChanges(const fs::path& folder_path)
        : folder_path_(folder_path),
          temp_folder_(folder_path / work_folder_name),
          own_manifest_py_(keep_original_manifest_py(folder_path)),
          own_initialiser_(keep_initialiser(folder_path / initialiser_file_name)) {}
    PackageChanges(const PackageChanges&) = delete;
    PackageChanges& operator=(const PackageChanges&) = delete;

    const fs::path& temp_folder() const { return temp_folder_; }

    // Every step is tried even after one fails; the text of the failures, empty when none.
    std::string undo() noexcept {
        std::string failures;
        const auto attempt = [&failures](auto step) {
            try {
                step();
            } catch (const std::exception& error) {
                failures += (failures.empty() ? "" : "\n") + std::string(error.what());
            }
        };
        attempt([this] { remove_work_folder(); });
        attempt([this] { cleanup_manifest_files(folder_path_, own_manifest_py_); });
        // cleanup_manifest_files drops every import line, also one the package had of its own (a
        // package that keeps its own manifest.py may well import it): put back what was there.
        if (own_initialiser_) {
            attempt([this] {
                restore_original_file(folder_path_ / initialiser_file_name, *own_initialiser_);
            });
        }
        return failures;
    }

private:
    void remove_work_folder() const {
        std::error_code error;
        fs::remove_all(temp_folder_, error);
        if (error) {
            throw Error("Cannot remove the work folder " + to_utf8(temp_folder_) + ": " +
                        error.message());
        }
    }

    fs::path folder_path_;
    fs::path temp_folder_;
    std::optional<OriginalFile> own_manifest_py_;
    std::optional<OriginalFile> own_initialiser_;
};

// Shows a stage's progress while it lasts and takes the window away at its end, however the
// stage ends.
class ProgressScope {
public:
    ProgressScope(const std::string& file_name, const fs::path& relative_to)
        : relative_to_(relative_to) {
        ui::begin_progress("Bundling " + file_name + "\u2026");
    }
    ProgressScope(const ProgressScope&) = delete;
    ProgressScope& operator=(const ProgressScope&) = delete;
    ~ProgressScope() { ui::end_progress(); }

    Progress callback() const {
        return [this](const fs::path& file, std::size_t done, std::size_t total) {
            ui::update_progress(to_utf8(file.lexically_relative(relative_to_)), done, total);
        };
    }

private:
    fs::path relative_to_;
};

void create_work_folder(const fs::path& temp_folder) {
    std::error_code error;
    fs::create_directories(temp_folder, error);
    if (error) {
        throw Error("Cannot create the work folder " + to_utf8(temp_folder) + ": " +
                    error.message());
    }
}

void write_archive(const std::string& file_name, const fs::path& temp_folder,
                   const fs::path& output_path, const PathList& include_paths,
                   const PathList& exclude_paths) {
    try {
        {
            const ProgressScope progress(file_name, temp_folder);
            zip_folder(file_name, temp_folder, output_path, include_paths, exclude_paths,
                       progress.callback());
        }
        ui::show_info("Success", "Folder successfully bundled as " + to_utf8(output_path));
    } catch (const std::exception& error) {
        ui::show_error("Error", std::string("Error during bundling: ") + error.what());
    }
}

// Steps 1 to 8; the caller undoes the package changes however they end.
void build_in(const fs::path& folder_path, const std::string& file_name,
              const ManifestValue& manifest, const PackageChanges& changes) {
    convert_yml_to_py(folder_path / module_file_name, manifest);
    manifest_import_init(folder_path);

    const fs::path& temp_folder = changes.temp_folder();
    create_work_folder(temp_folder);
    {
        const ProgressScope progress(file_name, folder_path);
        if (!convert_py_to_mpy(folder_path, temp_folder, temp_folder, progress.callback())) {
            return;
        }
    }

    const auto [include_paths, exclude_paths] = resolve_file_rules(manifest, temp_folder);

    const fs::path output_path = ui::choose_save_path("Save bundled file", ".kpa",
                                                      {{"KPA files", "*.kpa"}}, file_name + ".kpa");
    if (output_path.empty()) {
        ui::show_warning("Warning", "No save path selected");
        return;
    }
    // The archive would be walked while it is written, then removed with the work folder.
    if (is_within(comparable_path(fs::weakly_canonical(output_path)),
                  comparable_path(fs::weakly_canonical(temp_folder)))) {
        ui::show_error("Error", "The archive cannot be saved inside the work folder " +
                                    to_utf8(temp_folder) + "; choose another place");
        return;
    }

    write_archive(file_name, temp_folder, output_path, include_paths, exclude_paths);
}

}  // namespace

void build_bundle(const fs::path& folder_path, const std::string& file_name,
                  const ManifestValue& manifest) {
    // The work folder is removed at the end with all it holds: never take the user's own.
    if (entry_exists(folder_path / work_folder_name)) {
        ui::show_warning("Warning", std::string("The package folder already holds ") +
                                        work_folder_name + "; remove it and bundle again");
        return;
    }
    for (const char* name : {module_file_name, initialiser_file_name}) {
        if (cannot_be_amended(folder_path / name)) {
            ui::show_warning("Warning", std::string("The package folder's ") + name +
                                            " is not a regular file; remove it and bundle again");
            return;
        }
    }

    // Before anything in the folder changes: a compiler that cannot run is told up front.
    check_compiler_ready();

    PackageChanges changes(folder_path);
    try {
        build_in(folder_path, file_name, manifest, changes);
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
}

}  // namespace kpa::bundle
