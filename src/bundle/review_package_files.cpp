#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "archive/archive.h"
#include "bundle/frontend.h"
#include "bundle/review_checks.h"
#include "host/confined_folder.h"
#include "host/error.h"
#include "host/paths.h"
#include "journal/recovery.h"
#include "manifest/manifest.h"
#include "manifest/manifest_review.h"
#include "manifest/yaml_document.h"
#include "texts/texts.h"

namespace kpa::bundle::checks {

namespace fs = std::filesystem;

namespace {

std::string without_prefix(const std::string& text, const std::string& prefix) {
    return text.starts_with(prefix) ? text.substr(prefix.size()) : text;
}

// The build phase writes over manifest.py and into __init__.py and puts both back: only regular
// files can be (a folder refuses the write). Through a link the module and the import line would
// land in another project's file; a pipe would keep the tool waiting for ever.
bool cannot_be_amended(const fs::path& path) {
    if (!host::entry_exists(path)) {
        return false;
    }
    std::error_code ignored;
    const fs::file_status own = fs::symlink_status(path, ignored);
    return !fs::is_regular_file(own) && !fs::is_directory(own);
}

}  // namespace

void check_initialiser(Findings& findings) {
    if (!fs::exists(findings.folder / host::from_utf8(texts::initialiser_file)) &&
        !fs::exists(findings.folder / host::from_utf8(texts::compiled_initialiser_file))) {
        findings.error({std::string(texts::missing_initialiser),
                        std::string(texts::initialiser_file),
                        {},
                        {},
                        {}},
                       {RunEnd::missing_initialiser, {}, {}});
    }
}

void load_manifest_file(Findings& findings) {
    const std::string manifest_name(texts::manifest_file);
    const fs::path manifest_path = findings.folder / host::from_utf8(manifest_name);
    if (!fs::exists(manifest_path)) {
        findings.error(
            {std::string(texts::missing_manifest), manifest_name, {}, {}, manifest_help_url()},
            {RunEnd::missing_manifest, {}, {}});
        return;
    }
    try {
        // Through the package folder's handle, as the run reads it: never waiting on a pipe put in
        // its place, and the file it read is the one the run ships.
        const std::string name = host::to_utf8(manifest_path);
        host::OpenedFile opened;
        try {
            // What it is, for the message, before it is opened.
            manifest::ensure_regular_manifest(manifest_path);
            opened = host::ConfinedFolder(findings.folder)
                         .open_file(host::from_utf8(manifest_name), true);
        } catch (const host::FolderError& error) {
            throw host::Error(name + ": cannot be opened: " + error.reason());
        }
        findings.inspection.manifest = manifest::load_open_manifest(opened.file.get(), name);
        findings.inspection.manifest_identity = opened.identity();
    } catch (const manifest::YamlError& failure) {
        // The problem alone: the path, line and column are fields of their own.
        const std::string position = host::to_utf8(manifest_path) + ": line " +
                                     std::to_string(failure.line()) + ", column " +
                                     std::to_string(failure.column()) + ": ";
        findings.error({without_prefix(failure.what(), position),
                        manifest_name,
                        failure.line(),
                        failure.column(),
                        {}},
                       {RunEnd::manifest_unreadable, failure.what(), {}});
    } catch (const std::exception& failure) {
        findings.error({without_prefix(failure.what(), host::to_utf8(manifest_path) + ": "),
                        manifest_name,
                        {},
                        {},
                        {}},
                       {RunEnd::manifest_unreadable, failure.what(), {}});
    }
}

void check_fields(Findings& findings) {
    const std::vector<std::string_view> missing =
        manifest::missing_fields(*findings.inspection.manifest);
    const Outcome refusal{RunEnd::manifest_invalid,
                          manifest::validate_manifest(*findings.inspection.manifest).second,
                          {}};
    for (const std::string_view field : missing) {
        findings.error({std::string(texts::missing_field_prefix) + std::string(field),
                        std::string(texts::manifest_file),
                        {},
                        {},
                        manifest_help_url()},
                       refusal);
    }
    const std::string manifest_name(texts::manifest_file);
    for (const manifest::ManifestFinding& finding :
         manifest::review_manifest(*findings.inspection.manifest)) {
        Problem problem{finding.message, manifest_name, {}, {}, manifest_help_url()};
        if (finding.error) {
            findings.error(std::move(problem));
        } else {
            findings.warning(std::move(problem));
        }
    }
}

// What the run would take as its own, or cannot change and put back.
void check_run_files(Findings& findings) {
    const std::string work_name(texts::work_folder);
    // What an unfinished run changed is not the package's own: the journal's words come
    // instead of advice to remove its work folder.
    if (journal::holds_journal(findings.folder)) {
        findings.error(
            {std::string(texts::unfinished_run), std::string(texts::journal_file), {}, {}, {}});
    } else if (host::entry_exists(findings.folder / host::from_utf8(work_name))) {
        // Runs of this version compile elsewhere: it is not theirs to remove.
        const std::string message =
            "The package folder already holds " + work_name +
            ", most likely left by an interrupted run of an earlier version of kpa-bundler";
        findings.error({message + "; remove it", work_name, {}, {}, {}},
                       {RunEnd::refused, message + "; remove it and bundle again", {}});
    }
    for (const std::string_view name : {texts::module_file, texts::initialiser_file}) {
        if (cannot_be_amended(findings.folder / host::from_utf8(name))) {
            const std::string message = "The package folder's " + std::string(name) +
                                        " is not a regular file; remove it and bundle again";
            findings.error({message, std::string(name), {}, {}, {}});
        }
    }
}

namespace {

// The folders where the tool keeps its own files, as the environment names them: the state (the
// key that signed journals), the settings, the cache. Each with the variable that places it.
std::vector<std::pair<std::string, fs::path>> tool_folders() {
    std::vector<std::pair<std::string, fs::path>> folders;
    const char* const home = std::getenv("HOME");
    for (const auto& [variable, below_home] :
         {std::pair{"XDG_STATE_HOME", ".local/state"}, std::pair{"XDG_CONFIG_HOME", ".config"},
          std::pair{"XDG_CACHE_HOME", ".cache"}}) {
        const char* const value = std::getenv(variable);
        if (value != nullptr && fs::path(value).is_absolute()) {
            folders.emplace_back(variable, fs::path(value));
        } else if (home != nullptr && fs::path(home).is_absolute()) {
            folders.emplace_back("HOME", fs::path(home) / below_home);
        }
    }
    return folders;
}

fs::path resolved(const fs::path& path) {
    std::error_code error;
    const fs::path real = fs::weakly_canonical(path, error);
    return error ? host::comparable_path(path) : real;
}

}  // namespace

// Inside the package, the tool's own files would ship with it in the next archive.
void check_tool_folders(Findings& findings) {
    const fs::path real_folder = resolved(findings.folder);
    for (const auto& [variable, place] : tool_folders()) {
        if (host::is_within(resolved(place), real_folder)) {
            findings.error({"The tool keeps its own files in " + shown_name(host::to_utf8(place)) +
                                " (" + variable +
                                "), inside the package folder, where they would ship; set " +
                                variable + " to a folder outside it and try again",
                            {},
                            {},
                            {},
                            {}});
        }
    }
}

void check_source_date(Findings& findings) {
    try {
        archive::archive_style_from_environment();
    } catch (const host::Error& failure) {
        findings.error({failure.what(), {}, {}, {}, {}});
    }
}

}  // namespace kpa::bundle::checks
