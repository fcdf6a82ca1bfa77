/*
 * Judges what the plan is about to put into the archive: leftovers, likely secrets, a folder name
 * Python cannot import, and file rules that do not do what they seem to. The main walk takes each
 * shipped entry through its folders first, then its own name, then the secret check. Results go to
 * the shared findings as warnings, secrets or errors. The two checks on file rules leave the work
 * to the rule review and read the manifest without testing for it, so they may run only once it
 * has loaded.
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

#include "bundle/review_checks.h"
#include "bundle/rule_review.h"
#include "bundle/secrets.h"
#include "host/host.h"
#include "host/paths.h"
#include "manifest/manifest.h"
#include "manifest/utf8_text.h"
#include "texts/texts.h"

namespace kpa::bundle {

namespace {

// The lookup is exact, as Python's is: "None" is a keyword and "none" is a usable name. Words that
// are special only in some places, such as "match", are absent because they are valid identifiers.
const std::set<std::string_view> python_keywords = {
    "False", "None",     "True",  "and",    "as",   "assert", "async",  "await",    "break",
    "class", "continue", "def",   "del",    "elif", "else",   "except", "finally",  "for",
    "from",  "global",   "if",    "import", "in",   "is",     "lambda", "nonlocal", "not",
    "or",    "pass",     "raise", "return", "try",  "while",  "with",   "yield"};

}  // namespace

// Accepts ASCII identifiers only. "my_app2" passes; "2048" fails on its first character, "my-app"
// on the hyphen and "class" as a keyword.
bool is_package_name(const std::string& name) {
    const auto is_letter = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    };
    // The empty test must stay first, because front() on an empty string is undefined.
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
const std::string secret_suffix(texts::secret_advice_suffix);

// The name is tried first, and the content is asked about only when the name says nothing. At most
// one finding results for an entry.
void check_secret(Findings& findings, const PlanEntry& entry, const std::string& name) {
    std::optional<std::string> kind = secret_by_name(name);
    if (!kind && findings.holds_private_key(entry)) {
        kind = "a private key";
    }
    if (!kind) {
        return;
    }
    const std::string what = "Looks like a secret (" + *kind + ")";
    // Shipping a device's own key is sometimes meant: naming the file itself says so.
    const std::optional<manifest::ManifestValue>& manifest = findings.inspection.manifest;
    // Only an include entry for this very file lowers the finding to a warning; including the
    // folder around it does not. Without a manifest nothing can name it, and it is reported as a
    // secret.
    if (manifest && included_by_name(*manifest, entry.source)) {
        findings.warning({what + ", and the files section's include list names it: it ships",
                          entry.source,
                          {},
                          {},
                          {}});
        return;
    }
    findings.secret({what + secret_suffix, entry.source, {}, {}, {}});
}

// Why a folder of that name should not ship, or nothing.
std::optional<std::string> unwanted_folder(const std::string& name) {
    // Whole names are compared, so ".github" or ".gitignore" is not taken for a repository.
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
    // Git writes .git as a plain file in submodules and linked worktrees, so the names are tested
    // for files as well as for folders.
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
    // The tests run in order and the first match returns, so a file gets one reason at most.
    if (name.ends_with(std::string(texts::archive_extension))) {
        return "An archive inside the package";
    }
    return std::nullopt;
}

}  // namespace

void check_name(Findings& findings) {
    const std::string& file_name = findings.inspection.plan.file_name;
    if (!is_package_name(file_name)) {
        // The path is left empty because the finding concerns the package folder itself and not
        // something in it.
        findings.warning({"The folder's name \"" + manifest::readable_bytes(file_name) +
                              "\" is not a Python identifier: the application cannot be imported "
                              "under it",
                          {},
                          {},
                          {},
                          {}});
    }
}

void check_shipped(Findings& findings) {
    // Paths of unwanted folders already reported: one warning stands for all the files below.
    std::set<std::string> flagged_folders;
    for (const PlanEntry& entry : findings.inspection.plan.entries) {
        if (!entry.shipped || entry.action == EntryAction::generated) {
            continue;
        }
        std::string prefix;
        bool in_flagged_folder = false;
        std::size_t start = 0;
        // For "a/__pycache__/b.pyc" the prefix grows from "a" to "a/" to "a/__pycache__", where
        // the walk stops. The outermost unwanted folder is thus the one reported.
        for (std::size_t slash = entry.source.find('/'); slash != std::string::npos;
             start = slash + 1, slash = entry.source.find('/', start)) {
            const std::string name = entry.source.substr(start, slash - start);
            prefix += name;
            if (const auto why = unwanted_folder(name)) {
                // Set outside the insert test, so that later files of a folder already reported
                // are skipped too.
                in_flagged_folder = true;
                if (flagged_folders.insert(prefix).second) {
                    findings.warning({*why + help_suffix, prefix, {}, {}, {}});
                }
                break;
            }
            prefix += "/";
        }
        if (in_flagged_folder) {
            continue;
        }
        // After a full walk start is just past the last slash, or 0 for a file at the top, so this
        // is the bare file name.
        const std::string name = entry.source.substr(start);
        if (const auto why = unwanted_file(name)) {
            findings.warning({*why + help_suffix, entry.source, {}, {}, {}});
        }
        check_secret(findings, entry, name);
    }
}

// micropython-lib's packages, for one, hold their build manifest under that name.
void check_own_module(Findings& findings) {
    const std::string module(texts::module_file);
    std::error_code ignored;
    // This query follows links, so a link to a regular file counts as the package's own module. An
    // error reads as no such file.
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
    // The reference is not const so that each problem can be moved out of the temporary vector,
    // which lives until the loop ends.
    for (Problem& problem :
         review_file_rules(*findings.inspection.manifest, findings.inspection.plan)) {
        findings.warning(std::move(problem));
    }
}

// A package without its initialiser cannot be imported on the device.
void check_initialiser_ships(Findings& findings) {
    // An empty answer means there is nothing to report; otherwise the text is the whole message.
    const std::string why =
        initialiser_left_out(*findings.inspection.manifest, findings.inspection.plan);
    if (!why.empty()) {
        findings.error({why, std::string(texts::manifest_file), {}, {}, {}});
    }
}

}  // namespace checks

}  // namespace kpa::bundle
