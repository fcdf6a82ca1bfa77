/*
 * Looks over a bundle plan and turns likely packaging mistakes into warnings for the user. The
 * checks share one Findings object: they read the plan, the manifest and the package folder
 * through it and report by calling its warning function, returning nothing themselves. Names are
 * judged by exact, case-sensitive text, while the files section is judged by comparing its entries
 * with the paths of the planned files.
 */
#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "archive/file_rules.h"
#include "bundle/inspection_checks.h"
#include "host/host.h"
#include "host/paths.h"
#include "manifest/manifest.h"
#include "manifest/utf8_text.h"
#include "texts/texts.h"

namespace kpa::bundle {

namespace {

// Matching is exact, so "True" is refused as a package name but "true" is not. Soft keywords such
// as "match" are absent because Python accepts them as identifiers.
const std::set<std::string_view> python_keywords = {
    "False", "None",     "True",  "and",    "as",   "assert", "async",  "await",    "break",
    "class", "continue", "def",   "del",    "elif", "else",   "except", "finally",  "for",
    "from",  "global",   "if",    "import", "in",   "is",     "lambda", "nonlocal", "not",
    "or",    "pass",     "raise", "return", "try",  "while",  "with",   "yield"};

}  // namespace

// Accepts ASCII identifiers only: "clock_2" passes, "2clock" fails on its first character,
// "my-app" fails on the hyphen and "class" fails as a keyword.
bool is_package_name(const std::string& name) {
    const auto is_letter = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    };
    // The empty test has to come first, since front() on an empty string is undefined.
    if (name.empty() || !is_letter(name.front()) || python_keywords.contains(name)) {
        return false;
    }
    return std::all_of(name.begin(), name.end(),
                       [&](char c) { return is_letter(c) || (c >= '0' && c <= '9'); });
}

namespace checks {

namespace fs = std::filesystem;

namespace {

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
    // Git keeps a plain file called .git in submodules and linked worktrees, so the folder test
    // alone would miss it. The tests run in order and the first match supplies the reason.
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
    // The dot after ".env" matters: ".env.local" matches, ".envrc" does not.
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

}  // namespace

void check_name(Findings& findings) {
    const std::string& file_name = findings.inspection.plan.file_name;
    if (!is_package_name(file_name)) {
        findings.warning({"The folder's name \"" + manifest::readable_bytes(file_name) +
                              "\" is not a Python identifier: the application cannot be imported "
                              "under it",
                          {},
                          {},
                          {},
                          {}});
    }
}

// Warns once for each unwanted folder, however many files lie in it, and once for each unwanted
// file outside such folders.
void check_shipped(Findings& findings) {
    std::set<std::string> flagged_folders;
    for (const PlanEntry& entry : findings.inspection.plan.entries) {
        if (!entry.shipped || entry.action == EntryAction::generated) {
            continue;
        }
        std::string prefix;
        bool in_flagged_folder = false;
        std::size_t start = 0;
        // Walks the folders of the path from the outside in. For "lib/a.py" the slash is at 2, the
        // name is "lib", and start becomes 3, so after a full walk start points at the file name.
        // Without a slash it stays 0 and the whole source is the name.
        for (std::size_t slash = entry.source.find('/'); slash != std::string::npos;
             start = slash + 1, slash = entry.source.find('/', start)) {
            const std::string name = entry.source.substr(start, slash - start);
            prefix += name;
            if (const auto why = unwanted_folder(name)) {
                in_flagged_folder = true;
                // insert() reports true only for a path not seen before, which keeps later files
                // of the same folder silent.
                if (flagged_folders.insert(prefix).second) {
                    findings.warning({*why + help_suffix, prefix, {}, {}, {}});
                }
                // Stops at the outermost unwanted folder. The break skips the update of start,
                // which then still points at that folder's name, so the flag must end this entry
                // before the file name is taken.
                break;
            }
            // Added only after the test, so a reported folder reads "lib/.git", without a trailing
            // slash.
            prefix += "/";
        }
        if (in_flagged_folder) {
            continue;
        }
        if (const auto why = unwanted_file(entry.source.substr(start))) {
            findings.warning({*why + help_suffix, entry.source, {}, {}, {}});
        }
    }
}

// micropython-lib's packages, for one, hold their build manifest under that name.
void check_own_module(Findings& findings) {
    const std::string module(texts::module_file);
    std::error_code ignored;
    // With an error code this call does not throw; a path that cannot be examined counts as no
    // file and gives no warning.
    if (fs::is_regular_file(findings.folder / host::from_utf8(module), ignored)) {
        findings.warning(
            {"The package's own " + module +
                 " does not ship: the manifest module made from manifest.yml takes its "
                 "place in the archive; rename it if the application imports it",
             module,
             {},
             {},
             {}});
    }
}

void check_rules(Findings& findings) {
    // The manifest must be present before this check runs, as it is dereferenced untested.
    const manifest::ManifestValue& manifest = *findings.inspection.manifest;
    const manifest::ManifestValue* files = manifest::find_key(manifest, "files");
    if (files == nullptr) {
        return;
    }
    const std::string manifest_name(texts::manifest_file);
    const BundlePlan& plan = findings.inspection.plan;
    // Unusable rules get this single warning, and the entry-by-entry comparison below is skipped.
    if (!archive::resolve_file_rules(manifest, plan.temp_folder).first) {
        findings.warning(
            {"The files section cannot be used (it needs an include list of paths, and "
             "an exclude list of paths if any): every file goes into the archive",
             manifest_name,
             {},
             {},
             {}});
        return;
    }
    // Holds every planned file, shipped or not, so an exclude entry still counts as matching the
    // files it keeps out.
    std::vector<std::string> work_paths;
    for (const PlanEntry& entry : plan.entries) {
        work_paths.push_back(
            archive::normalise_path(host::to_utf8(entry.work_path), host::host_path_style()));
    }
    const std::string base = host::to_utf8(plan.temp_folder);
    for (const char* key : {"include", "exclude"}) {
        const manifest::ManifestValue* list = manifest::find_key(*files, key);
        // A missing key and a value that is not a sequence both end up as null and are skipped.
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
            const std::string path = archive::join_rule_path(base, *entry, host::host_path_style());
            const std::string_view prefix = archive::rule_prefix(path);
            // With no planned files any_of is false, so each text entry would be warned of.
            const bool matches =
                std::any_of(work_paths.begin(), work_paths.end(), [&](const std::string& file) {
                    return std::string_view(file).starts_with(prefix);
                });
            if (!matches) {
                findings.warning({std::string("The ") + key + " entry \"" + *entry +
                                      "\" of the files section matches no file",
                                  manifest_name,
                                  {},
                                  {},
                                  {}});
            }
        }
    }
}

}  // namespace checks

}  // namespace kpa::bundle
