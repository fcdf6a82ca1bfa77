#include "bundle/package_review.h"

#include <algorithm>
#include <exception>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include "archive/file_rules.h"
#include "host/error.h"
#include "host/host.h"
#include "host/paths.h"
#include "journal/journal.h"
#include "manifest/manifest.h"
#include "manifest/utf8_text.h"
#include "manifest/yaml_document.h"
#include "texts/texts.h"

namespace kpa::bundle {

namespace {

std::string without_prefix(const std::string& text, const std::string& prefix) {
    return text.starts_with(prefix) ? text.substr(prefix.size()) : text;
}

namespace fs = std::filesystem;

const std::set<std::string_view> python_keywords = {
    "False", "None",     "True",  "and",    "as",   "assert", "async",  "await",    "break",
    "class", "continue", "def",   "del",    "elif", "else",   "except", "finally",  "for",
    "from",  "global",   "if",    "import", "in",   "is",     "lambda", "nonlocal", "not",
    "or",    "pass",     "raise", "return", "try",  "while",  "with",   "yield"};

const std::string help_suffix(texts::shipping_advice_suffix);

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

constexpr char hex_digits[] = "0123456789ABCDEF";

std::string hex_escape(unsigned char byte, const char* prefix) {
    return std::string(prefix) + hex_digits[byte >> 4] + hex_digits[byte & 0xF];
}

// The control character that starts `text` at `at` as a message shows it ("\x1B", "\u0085"):
// C0 controls and DEL are one byte, the C1 controls two in UTF-8. Empty for anything else.
std::string control_at(std::string_view text, std::size_t at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x20 || byte == 0x7F) {
        return hex_escape(byte, "\\x");
    }
    if (byte == 0xC2 && at + 1 < text.size()) {
        const auto next = static_cast<unsigned char>(text[at + 1]);
        if (next >= 0x80 && next <= 0x9F) {
            return hex_escape(next, "\\u00");
        }
    }
    return {};
}

// A name or path as a message shows it: bytes that are not UTF-8 and control characters escaped,
// so that a name cannot drive the terminal that prints it.
std::string shown_name(std::string_view name) {
    const std::string readable = manifest::readable_bytes(name);
    std::string text;
    for (std::size_t i = 0; i < readable.size(); ++i) {
        const std::string control = control_at(readable, i);
        if (control.empty()) {
            text += readable[i];
        } else {
            text += control;
            i += static_cast<unsigned char>(readable[i]) == 0xC2 ? 1 : 0;
        }
    }
    return text;
}

// Whether `lower` (lower-cased) is a device name of Windows, which no file there can have.
bool is_device_name(const std::string& lower) {
    if (lower == "con" || lower == "prn" || lower == "aux" || lower == "nul") {
        return true;
    }
    if (!lower.starts_with("com") && !lower.starts_with("lpt")) {
        return false;
    }
    const std::string_view number = std::string_view(lower).substr(3);
    // The superscript digits count too: Windows takes them for 1, 2 and 3.
    return (number.size() == 1 && number[0] >= '1' && number[0] <= '9') || number == "\xC2\xB9" ||
           number == "\xC2\xB2" || number == "\xC2\xB3";
}

const std::string windows_forbidden = ":<>\"|?*";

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

struct Inspector {
    Inspection inspection;
    fs::path folder;

    void error(Problem problem, Outcome refusal) {
        if (!inspection.refusal) {
            inspection.refusal = std::move(refusal);
        }
        inspection.errors.push_back(std::move(problem));
    }
    void error(Problem problem) {
        const std::string message = problem.message;
        error(std::move(problem), {RunEnd::refused, message, {}});
    }
    void warning(Problem problem) {
        problem.severity = Severity::warning;
        inspection.warnings.push_back(std::move(problem));
    }
    void run_warning(Problem problem) {
        problem.severity = Severity::warning;
        inspection.run_warnings.push_back(problem);
        warning(std::move(problem));
    }

    void check_initialiser() {
        if (!fs::exists(folder / host::from_utf8(texts::initialiser_file)) &&
            !fs::exists(folder / host::from_utf8(texts::compiled_initialiser_file))) {
            error({std::string(texts::missing_initialiser),
                   std::string(texts::initialiser_file),
                   {},
                   {},
                   {}},
                  {RunEnd::missing_initialiser, {}, {}});
        }
    }

    void load_manifest_file() {
        const std::string manifest_name(texts::manifest_file);
        const fs::path manifest_path = folder / host::from_utf8(manifest_name);
        if (!fs::exists(manifest_path)) {
            error({"Missing manifest.yml", manifest_name, {}, {}, manifest_help_url()},
                  {RunEnd::missing_manifest, {}, {}});
            return;
        }
        try {
            inspection.manifest = manifest::load_manifest(manifest_path);
        } catch (const manifest::YamlError& failure) {
            // The problem alone: the path, line and column are fields of their own.
            const std::string position = host::to_utf8(manifest_path) + ": line " +
                                         std::to_string(failure.line()) + ", column " +
                                         std::to_string(failure.column()) + ": ";
            error({without_prefix(failure.what(), position),
                   manifest_name,
                   failure.line(),
                   failure.column(),
                   {}},
                  {RunEnd::manifest_unreadable, failure.what(), {}});
        } catch (const std::exception& failure) {
            error({without_prefix(failure.what(), host::to_utf8(manifest_path) + ": "),
                   manifest_name,
                   {},
                   {},
                   {}},
                  {RunEnd::manifest_unreadable, failure.what(), {}});
        }
    }

    void check_fields() {
        const std::vector<std::string_view> missing =
            manifest::missing_fields(*inspection.manifest);
        const Outcome refusal{
            RunEnd::manifest_invalid, manifest::validate_manifest(*inspection.manifest).second, {}};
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
        if (journal::holds_journal(folder)) {
            error(
                {std::string(texts::unfinished_run), std::string(texts::journal_file), {}, {}, {}});
        } else if (host::entry_exists(folder / host::from_utf8(work_name))) {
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
        for (const std::string_view name : {texts::module_file, texts::initialiser_file}) {
            if (cannot_be_amended(folder / host::from_utf8(name))) {
                const std::string message = "The package folder's " + std::string(name) +
                                            " is not a regular file; remove it and bundle again";
                error({message, std::string(name), {}, {}, {}});
            }
        }
    }

    void check_tree() {
        for (const PlanProblem& problem : inspection.plan.problems) {
            error({problem.message, problem.path, {}, {}, {}},
                  {RunEnd::failed,
                   problem.path.empty() ? problem.message : problem.path + ": " + problem.message,
                   {}});
        }
    }

    void check_name() {
        const std::string& file_name = inspection.plan.file_name;
        if (!is_package_name(file_name)) {
            warning({"The folder's name \"" + manifest::readable_bytes(file_name) +
                         "\" is not a Python identifier: the application cannot be imported "
                         "under it",
                     {},
                     {},
                     {},
                     {}});
        }
    }

    void check_shipped() {
        std::set<std::string> flagged_folders;
        for (const PlanEntry& entry : inspection.plan.entries) {
            if (!entry.shipped || entry.action == EntryAction::generated) {
                continue;
            }
            std::string prefix;
            bool in_flagged_folder = false;
            std::size_t start = 0;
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
        if (fs::is_regular_file(folder / host::from_utf8(module), ignored)) {
            warning({"The package's own " + module +
                         " does not ship: the manifest module made from manifest.yml takes its "
                         "place in the archive; rename it if the application imports it",
                     module,
                     {},
                     {},
                     {}});
        }
    }

    void check_rules() {
        const manifest::ManifestValue& manifest = *inspection.manifest;
        const manifest::ManifestValue* files = manifest::find_key(manifest, "files");
        if (files == nullptr) {
            return;
        }
        const std::string manifest_name(texts::manifest_file);
        const BundlePlan& plan = inspection.plan;
        if (!archive::resolve_file_rules(manifest, plan.temp_folder).first) {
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
        for (const PlanEntry& entry : plan.entries) {
            work_paths.push_back(
                archive::normalise_path(host::to_utf8(entry.work_path), host::host_path_style()));
        }
        const std::string base = host::to_utf8(plan.temp_folder);
        for (const char* key : {"include", "exclude"}) {
            const manifest::ManifestValue* list = manifest::find_key(*files, key);
            const auto* items =
                list == nullptr ? nullptr : std::get_if<manifest::Sequence>(&list->value);
            if (items == nullptr) {
                continue;
            }
            for (const manifest::ManifestValue& item : items->items) {
                const auto* entry = std::get_if<std::string>(&item.value);
                if (entry == nullptr) {
                    continue;
                }
                const std::string path =
                    archive::join_rule_path(base, *entry, host::host_path_style());
                const std::string_view prefix = archive::rule_prefix(path);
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

    // A link is copied as the file it leads to: one that leads out of the package ships a file
    // of somewhere else.
    void check_links() {
        std::error_code unresolved;
        const fs::path real_folder = fs::canonical(folder, unresolved);
        const fs::path& inside = unresolved ? folder : real_folder;
        for (const PlanEntry& entry : inspection.plan.entries) {
            if (!entry.shipped || entry.action == EntryAction::generated) {
                continue;
            }
            std::error_code ignored;
            if (!fs::is_symlink(fs::symlink_status(entry.source_path, ignored))) {
                continue;
            }
            // One that leads nowhere is already the plan's error.
            const fs::path target = fs::canonical(entry.source_path, unresolved);
            if (unresolved || host::is_within(target, inside)) {
                continue;
            }
            run_warning({"A link to " + shown_name(host::to_utf8(target)) +
                             ", outside the package: the archive takes that file's content; "
                             "put the file itself in the package, or leave the link out with the "
                             "manifest's files section",
                         shown_name(entry.source),
                         {},
                         {},
                         {}});
        }
    }

    // `name`, one component of entry names, as `subject` ("The name") at `path` in the package.
    void check_name_component(const std::string& name, const std::string& path,
                              const std::string& subject) {
        for (const NameFault& fault : name_faults(name)) {
            Problem problem{
                subject + " " + fault.reason +
                    (fault.breaks ? "; rename it" : "; rename it for the archive to unpack there"),
                shown_name(path),
                {},
                {},
                {}};
            if (fault.breaks) {
                const std::string told =
                    (path.empty() ? "" : problem.path + ": ") + problem.message;
                error(std::move(problem), {RunEnd::refused, told, {}});
            } else {
                run_warning(std::move(problem));
            }
        }
    }

    // The archive's names as an unpacker elsewhere reads them: only what ships counts.
    void check_entry_names() {
        const std::string& top = inspection.plan.file_name;
        // A name that is not UTF-8 is already the plan's error.
        if (manifest::is_utf8(top)) {
            check_name_component(top, {}, "The package folder's name \"" + shown_name(top) + "\"");
        }
        std::set<std::string> folders_seen;
        for (const PlanEntry& entry : inspection.plan.entries) {
            if (!entry.shipped || entry.action == EntryAction::generated ||
                !entry.name.starts_with(top + "/")) {
                continue;
            }
            const std::string inner = entry.name.substr(top.size() + 1);
            std::size_t start = 0;
            for (std::size_t slash = inner.find('/'); slash != std::string::npos;
                 start = slash + 1, slash = inner.find('/', start)) {
                const std::string folder_path = inner.substr(0, slash);
                if (folders_seen.insert(folder_path).second) {
                    check_name_component(inner.substr(start, slash - start), folder_path,
                                         "The folder's name");
                }
            }
            // The name the archive gives it (x.mpy for x.py), told by the file's own path.
            check_name_component(inner.substr(start), entry.source, "The name");
        }
    }

    // While a run works, whoever may write to a folder it reads could put a link where a file
    // was.
    void check_folder_access() {
        const std::uint32_t user = host::effective_user();
        for (const fs::path& each : inspection.plan.folders) {
            const std::optional<host::FolderAccess> access = host::folder_access(each);
            if (!access) {
                continue;
            }
            const std::optional<std::string> why = others_may_write(*access, user);
            if (!why) {
                continue;
            }
            const bool top = each == inspection.plan.folder_path;
            run_warning(
                {std::string(top ? "The package folder" : "The folder") +
                     " may be changed by other users (" + *why +
                     "): one could swap a file in it for a link while a run reads it; "
                     "make it writable by you alone",
                 top ? std::string()
                     : shown_name(host::to_utf8(
                           each.lexically_relative(inspection.plan.folder_path).generic_string())),
                 {},
                 {},
                 {}});
        }
    }

    void run() {
        check_initialiser();
        load_manifest_file();
        if (inspection.manifest) {
            check_fields();
        }
        check_run_files();
        inspection.plan =
            plan_bundle(folder, inspection.manifest.value_or(manifest::ManifestValue{}));
        check_tree();
        check_name();
        check_shipped();
        check_links();
        check_entry_names();
        check_folder_access();
        check_own_module();
        if (inspection.manifest) {
            check_rules();
        }
    }
};

}  // namespace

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

std::vector<NameFault> name_faults(std::string_view name) {
    std::vector<NameFault> faults;
    if (name.find('\\') != std::string_view::npos) {
        faults.push_back(
            {true, "holds a backslash, which unpackers on Windows read as a folder separator"});
    }
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (const std::string control = control_at(name, i); !control.empty()) {
            faults.push_back({true, "holds a control character (" + control + ")"});
            break;
        }
    }
    // Windows gives a device whatever follows the first dot: aux.py is the device too.
    std::string_view stem = name.substr(0, name.find('.'));
    while (stem.ends_with(' ')) {
        stem.remove_suffix(1);
    }
    if (is_device_name(manifest::ascii_lower(stem))) {
        faults.push_back({false, "is reserved on Windows for a device (" + std::string(stem) +
                                     "), whatever the extension"});
    }
    if (name.ends_with('.') || name.ends_with(' ')) {
        faults.push_back({false, "ends in a dot or a space, which Windows drops from a name"});
    }
    std::string forbidden;
    for (const char c : windows_forbidden) {
        if (name.find(c) != std::string_view::npos) {
            forbidden += std::string(forbidden.empty() ? "" : " ") + c;
        }
    }
    if (!forbidden.empty()) {
        faults.push_back(
            {false, "holds " + forbidden + ", which Windows does not allow in a name"});
    }
    return faults;
}

std::optional<std::string> others_may_write(const host::FolderAccess& access, std::uint32_t user) {
    // The sticky bit does not make it safe: it keeps others from removing what is ours, not from
    // adding a link of theirs where the run will look for a file.
    std::vector<std::string> reasons;
    if ((access.mode & 0002) != 0) {
        reasons.push_back("every user may write to it");
    }
    if ((access.mode & 0020) != 0 && !access.group_is_owners_own) {
        reasons.push_back("its group " + access.group_name + " may write to it");
    }
    if (access.owner != user && access.owner != 0) {
        reasons.push_back("it belongs to " + access.owner_name);
    }
    if (reasons.empty()) {
        return std::nullopt;
    }
    std::string text = reasons.front();
    for (std::size_t i = 1; i < reasons.size(); ++i) {
        text += (i + 1 == reasons.size() ? " and " : ", ") + reasons[i];
    }
    return text;
}

std::vector<Problem> warnings_before_bundling(const Inspection& inspection) {
    std::vector<Problem> warnings;
    for (const Problem& warning : inspection.warnings) {
        // The folder's own name, which the user chose, is the one warning about no file in it
        // that the run leaves to `check`.
        const bool met_by_run =
            std::any_of(inspection.run_warnings.begin(), inspection.run_warnings.end(),
                        [&](const Problem& other) { return other.message == warning.message; });
        if (!warning.path.empty() || met_by_run) {
            warnings.push_back(warning);
        }
    }
    return warnings;
}

Inspection inspect_package(const fs::path& folder_path) {
    Inspector inspector{{}, host::comparable_path(folder_path)};
    inspector.run();
    return std::move(inspector.inspection);
}

}  // namespace kpa::bundle
