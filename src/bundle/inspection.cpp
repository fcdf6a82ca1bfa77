/*
 * Judges a package folder ahead of the build and gathers the errors, the warnings, the parsed
 * manifest and the bundle plan in one Inspection. The checks share that object and run in a fixed
 * order: the manifest is loaded first because the field checks, the plan and the rule checks read
 * it, and the plan is made before the checks that walk its entries. An error does not stop the
 * later checks, so the user sees the problems together, while the first one recorded decides the
 * outcome of a refused run. Warnings never set a refusal.
 */
#include "bundle/inspection.h"

#include <algorithm>
#include <exception>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include "bundle/file_rules.h"
#include "bundle/journal.h"
#include "bundle/texts.h"
#include "host/error.h"
#include "host/host.h"
#include "host/paths.h"
#include "manifest/manifest.h"
#include "manifest/utf8_text.h"
#include "manifest/yaml_document.h"

namespace kpa::bundle {

namespace {

// Text that does not begin with exactly this prefix comes back whole, so a message worded
// otherwise keeps its position and loses nothing.
std::string without_prefix(const std::string& text, const std::string& prefix) {
    return text.starts_with(prefix) ? text.substr(prefix.size()) : text;
}

namespace fs = std::filesystem;

// Words that Python reserves everywhere. Soft keywords such as match and case are absent because
// they remain valid names for a module.
const std::set<std::string_view> python_keywords = {
    "False", "None",     "True",  "and",    "as",   "assert", "async",  "await",    "break",
    "class", "continue", "def",   "del",    "elif", "else",   "except", "finally",  "for",
    "from",  "global",   "if",    "import", "in",   "is",     "lambda", "nonlocal", "not",
    "or",    "pass",     "raise", "return", "try",  "while",  "with",   "yield"};

// check_shipped appends this text and without_shipping_advice cuts it off by exact comparison, so
// both have to go on using this one constant.
const std::string help_suffix =
    ": it should not ship; delete it or leave it out with the manifest's files section";

// Why a folder of that name should not ship, or nothing.
std::optional<std::string> unwanted_folder(const std::string& name) {
    if (name == ".git" || name == ".hg" || name == ".svn") {
        return "A version-control folder";
    }
    if (name == "__pycache__") {
        return "A Python byte-code cache";
    }
    return std::nullopt;
}

// Why a file of that name should not ship, or nothing.
std::optional<std::string> unwanted_file(const std::string& name) {
    if (name == ".git" || name == ".hg" || name == ".svn") {
        return "A version-control file";
    }
    if (name.ends_with(".pyc")) {
        return "A Python byte-code file";
    }
    if (name == ".DS_Store" || name == "Thumbs.db") {
        return "A file manager's own file";
    }
    if (name.ends_with("~") || name.ends_with(".swp")) {
        return "An editor's leftover";
    }
    if (name == ".env" || name.starts_with(".env.")) {
        return "Likely secrets (an environment file)";
    }
    if (name.ends_with(".pem") || name.ends_with(".key") || name.starts_with("id_rsa")) {
        return "Likely secrets (a key file)";
    }
    if (name.ends_with(std::string(texts::archive_extension))) {
        return "An archive inside the package";
    }
    return std::nullopt;
}

// The build phase writes over manifest.py and into __init__.py and puts both back: only regular
// files can be (a folder refuses the write). Through a link the module and the import line would
// land in another project's file; a pipe would keep the tool waiting for ever.
bool cannot_be_amended(const fs::path& path) {
    if (!entry_exists(path)) {
        return false;
    }
    std::error_code ignored;
    // symlink_status looks at the link itself. A call that follows links would report a link to a
    // regular file as regular and let it through.
    const fs::file_status own = fs::symlink_status(path, ignored);
    // When the status cannot be read its type is neither regular nor directory, so the answer is
    // true and the run is refused.
    return !fs::is_regular_file(own) && !fs::is_directory(own);
}

// Holds the state of one inspection: each check reads `folder` and what earlier checks left in
// `inspection`, and adds its findings there. A check that dereferences the manifest may be called
// only once it is known to be loaded.
struct Inspector {
    Inspection inspection;
    fs::path folder;

    void error(Problem problem, Outcome refusal) {
        // Only the first refusal is kept, so the order of the checks in run() ranks them. A folder
        // with neither an initialiser nor a manifest lists two errors, and its outcome is
        // missing_initialiser.
        if (!inspection.refusal) {
            inspection.refusal = std::move(refusal);
        }
        inspection.errors.push_back(std::move(problem));
    }
    void error(Problem problem) {
        // Copied before the move, because the outcome needs the same words and the order in which
        // the call's arguments are evaluated is not fixed.
        const std::string message = problem.message;
        error(std::move(problem), {RunEnd::refused, message, {}});
    }
    void warning(Problem problem) { inspection.warnings.push_back(std::move(problem)); }

    void check_initialiser() {
        // Either form is enough: a package that has only the compiled initialiser passes.
        if (!fs::exists(folder / from_utf8(texts::initialiser_file)) &&
            !fs::exists(folder / from_utf8(texts::compiled_initialiser_file))) {
            error({std::string(texts::missing_initialiser),
                   std::string(texts::initialiser_file),
                   {},
                   {},
                   {}},
                  {RunEnd::missing_initialiser, {}, {}});
        }
    }

    // On each failure `inspection.manifest` stays empty, which is how run() knows to leave out the
    // field and rule checks. The problem carries the shortened message, and the outcome carries
    // the full one with its path and position.
    void load_manifest_file() {
        const std::string manifest_name(texts::manifest_file);
        const fs::path manifest_path = folder / from_utf8(manifest_name);
        if (!fs::exists(manifest_path)) {
            error({"Missing manifest.yml", manifest_name, {}, {}, manifest_help_url()},
                  {RunEnd::missing_manifest, {}, {}});
            return;
        }
        try {
            inspection.manifest = load_manifest(manifest_path);
        } catch (const YamlError& failure) {
            // The problem alone: the path, line and column are fields of their own.
            const std::string position = to_utf8(manifest_path) + ": line " +
                                         std::to_string(failure.line()) + ", column " +
                                         std::to_string(failure.column()) + ": ";
            error({without_prefix(failure.what(), position),
                   manifest_name,
                   failure.line(),
                   failure.column(),
                   {}},
                  {RunEnd::manifest_unreadable, failure.what(), {}});
        } catch (const std::exception& failure) {
            error({without_prefix(failure.what(), to_utf8(manifest_path) + ": "),
                   manifest_name,
                   {},
                   {},
                   {}},
                  {RunEnd::manifest_unreadable, failure.what(), {}});
        }
    }

    void check_fields() {
        const std::vector<std::string_view> missing = missing_fields(*inspection.manifest);
        // One outcome serves every missing field, so the refusal is the same whichever field is
        // reported first.
        const Outcome refusal{
            RunEnd::manifest_invalid, validate_manifest(*inspection.manifest).second, {}};
        for (const std::string_view field : missing) {
            error({std::string(texts::missing_field_prefix) + std::string(field),
                   std::string(texts::manifest_file),
                   {},
                   {},
                   manifest_help_url()},
                  refusal);
        }
    }

    // What the run would take as its own, or cannot change and put back.
    void check_run_files() {
        const std::string work_name(texts::work_folder);
        // What an unfinished run changed is not the package's own: the journal's words come
        // instead of advice to remove its work folder.
        if (holds_journal(folder)) {
            error(
                {std::string(texts::unfinished_run), std::string(texts::journal_file), {}, {}, {}});
        } else if (entry_exists(folder / from_utf8(work_name))) {
            error({"The package folder already holds " + work_name +
                       ", which bundling would take as its work folder and remove; remove it",
                   work_name,
                   {},
                   {},
                   {}},
                  {RunEnd::refused,
                   "The package folder already holds " + work_name + "; remove it and bundle again",
                   {}});
        }
        // A name that is absent passes, as there is nothing to put back. Both names are tested, so
        // two bad files give two errors.
        for (const std::string_view name : {texts::module_file, texts::initialiser_file}) {
            if (cannot_be_amended(folder / from_utf8(name))) {
                const std::string message = "The package folder's " + std::string(name) +
                                            " is not a regular file; remove it and bundle again";
                error({message, std::string(name), {}, {}, {}});
            }
        }
    }

    // Turns the plan's problems into errors. One without a path concerns no single file, so its
    // message stands alone in the outcome; otherwise the path goes in front, as in "lib/a.py:
    // message".
    void check_tree() {
        for (const PlanProblem& problem : inspection.plan.problems) {
            error({problem.message, problem.path, {}, {}, {}},
                  {RunEnd::failed,
                   problem.path.empty() ? problem.message : problem.path + ": " + problem.message,
                   {}});
        }
    }

    // The path is left empty on purpose: warnings_before_bundling tells this warning from the
    // others by that alone.
    void check_name() {
        const std::string& file_name = inspection.plan.file_name;
        if (!is_package_name(file_name)) {
            warning({"The folder's name \"" + readable_bytes(file_name) +
                         "\" is not a Python identifier: the application cannot be imported "
                         "under it",
                     {},
                     {},
                     {},
                     {}});
        }
    }

    // Walks each source path folder by folder, from the top. For "lib/.git/hooks/x" the prefix
    // grows from "lib" to "lib/.git", which is flagged, and the walk stops there. Folders are
    // remembered by their whole prefix, so "a/__pycache__" and "b/__pycache__" each get a warning,
    // however many files they hold.
    void check_shipped() {
        std::set<std::string> flagged_folders;
        for (const PlanEntry& entry : inspection.plan.entries) {
            if (!entry.shipped || entry.action == EntryAction::generated) {
                continue;
            }
            std::string prefix;
            bool in_flagged_folder = false;
            std::size_t start = 0;
            // `start` has to move before the next search, which begins from it. When no folder is
            // flagged, it ends just past the last slash, or at 0 for a path without one, and so
            // marks the file's own name.
            for (std::size_t slash = entry.source.find('/'); slash != std::string::npos;
                 start = slash + 1, slash = entry.source.find('/', start)) {
                const std::string name = entry.source.substr(start, slash - start);
                prefix += name;
                if (const auto why = unwanted_folder(name)) {
                    in_flagged_folder = true;
                    if (flagged_folders.insert(prefix).second) {
                        warning({*why + help_suffix, prefix, {}, {}, {}});
                    }
                    break;
                }
                prefix += "/";
            }
            // The folder's warning already covers what lies in it, so "__pycache__/a.pyc" gets no
            // second one for its ending.
            if (in_flagged_folder) {
                continue;
            }
            if (const auto why = unwanted_file(entry.source.substr(start))) {
                warning({*why + help_suffix, entry.source, {}, {}, {}});
            }
        }
    }

    // micropython-lib's packages, for one, hold their build manifest under that name.
    void check_own_module() {
        const std::string module(texts::module_file);
        std::error_code ignored;
        // The overload with an error code answers false for an absent file, which is the usual
        // case, and does not throw.
        if (fs::is_regular_file(folder / from_utf8(module), ignored)) {
            warning({"The package's own " + module +
                         " does not ship: the manifest module made from manifest.yml takes its "
                         "place in the archive; rename it if the application imports it",
                     module,
                     {},
                     {},
                     {}});
        }
    }

    // Warns of rules that have no effect. It needs the plan as well as the manifest, since rules
    // are compared with the work paths of the planned entries.
    void check_rules() {
        const ManifestValue& manifest = *inspection.manifest;
        const ManifestValue* files = find_key(manifest, "files");
        if (files == nullptr) {
            return;
        }
        const std::string manifest_name(texts::manifest_file);
        const BundlePlan& plan = inspection.plan;
        // If the section as a whole cannot be used, the method ends after one warning; judging
        // single entries of a list that is not applied would mislead.
        if (!resolve_file_rules(manifest, plan.temp_folder).first) {
            warning(
                {"The files section cannot be used (it needs an include list of paths, and "
                 "an exclude list of paths if any): every file goes into the archive",
                 manifest_name,
                 {},
                 {},
                 {}});
            return;
        }
        std::vector<std::string> work_paths;
        // Entries that do not ship are taken too, so that an exclude rule can match the very files
        // it keeps out.
        for (const PlanEntry& entry : plan.entries) {
            work_paths.push_back(normalise_path(to_utf8(entry.work_path), host_path_style()));
        }
        const std::string base = to_utf8(plan.temp_folder);
        for (const char* key : {"include", "exclude"}) {
            const ManifestValue* list = find_key(*files, key);
            const auto* items = list == nullptr ? nullptr : std::get_if<Sequence>(&list->value);
            if (items == nullptr) {
                continue;
            }
            for (const ManifestValue& item : items->items) {
                const auto* entry = std::get_if<std::string>(&item.value);
                if (entry == nullptr) {
                    continue;
                }
                // The rule is joined to the temporary folder, and the work paths above are
                // normalised in the same host style; the comparison is of plain characters, so
                // both sides must be written alike.
                const std::string path = join_rule_path(base, *entry, host_path_style());
                const std::string_view prefix = rule_prefix(path);
                const bool matches =
                    std::any_of(work_paths.begin(), work_paths.end(), [&](const std::string& file) {
                        return std::string_view(file).starts_with(prefix);
                    });
                if (!matches) {
                    warning({std::string("The ") + key + " entry \"" + *entry +
                                 "\" of the files section matches no file",
                             manifest_name,
                             {},
                             {},
                             {}});
                }
            }
        }
    }

    void run() {
        check_initialiser();
        load_manifest_file();
        if (inspection.manifest) {
            check_fields();
        }
        check_run_files();
        // Without a manifest the plan is made from an empty value, so the tree, the name and the
        // shipped files are still checked and told in the same pass.
        inspection.plan = plan_bundle(folder, inspection.manifest.value_or(ManifestValue{}));
        check_tree();
        check_name();
        check_shipped();
        check_own_module();
        if (inspection.manifest) {
            check_rules();
        }
    }
};

}  // namespace

// Accepts ASCII letters, digits and underscores, with no digit in front, and compares ranges
// directly so that the locale plays no part. "clock2" passes; "2clock", "my-app" and "class" do
// not. The test for an empty name must come first, as front() needs a character.
bool is_package_name(const std::string& name) {
    const auto is_letter = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    };
    if (name.empty() || !is_letter(name.front()) || python_keywords.contains(name)) {
        return false;
    }
    return std::all_of(name.begin(), name.end(),
                       [&](char c) { return is_letter(c) || (c >= '0' && c <= '9'); });
}

std::vector<Problem> warnings_before_bundling(const Inspection& inspection) {
    std::vector<Problem> warnings;
    for (const Problem& warning : inspection.warnings) {
        // The folder's own name, which the user chose, is the one warning about no file in it.
        if (!warning.path.empty()) {
            warnings.push_back(warning);
        }
    }
    return warnings;
}

// Leaves only the reason, as in "A Python byte-code cache". A message without the advice is
// returned unchanged, so any warning may be passed.
std::string without_shipping_advice(const std::string& message) {
    return message.ends_with(help_suffix) ? message.substr(0, message.size() - help_suffix.size())
                                          : message;
}

Inspection inspect_package(const fs::path& folder_path) {
    Inspector inspector{{}, comparable_path(folder_path)};
    inspector.run();
    // A member is not moved implicitly on return; without std::move the whole inspection, plan
    // included, would be copied.
    return std::move(inspector.inspection);
}

}  // namespace kpa::bundle
