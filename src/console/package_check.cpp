#include "console/package_check.h"

#include <QTemporaryDir>
#include <exception>
#include <iostream>
#include <regex>
#include <set>
#include <streambuf>
#include <string_view>
#include <system_error>

#include "bundle/compile_server.h"
#include "bundle/compile_stage.h"
#include "bundle/entry_plan.h"
#include "bundle/file_rules.h"
#include "bundle/float_notes.h"
#include "bundle/journal.h"
#include "bundle/run.h"
#include "bundle/texts.h"
#include "host/error.h"
#include "host/folder_walk.h"
#include "host/paths.h"
#include "manifest/manifest.h"
#include "manifest/manifest_module.h"

namespace kpa::console {

namespace {

namespace fs = std::filesystem;
using bundle::from_utf8;
using bundle::to_utf8;

const std::set<std::string_view> python_keywords = {
    "False", "None",     "True",  "and",    "as",   "assert", "async",  "await",    "break",
    "class", "continue", "def",   "del",    "elif", "else",   "except", "finally",  "for",
    "from",  "global",   "if",    "import", "in",   "is",     "lambda", "nonlocal", "not",
    "or",    "pass",     "raise", "return", "try",  "while",  "with",   "yield"};

const std::string help_suffix =
    ": it should not ship; delete it or leave it out with the "
    "manifest's files section";

std::optional<int> number_after(const std::string& text, const std::regex& pattern) {
    std::smatch match;
    if (!std::regex_search(text, match, pattern)) {
        return std::nullopt;
    }
    try {
        return std::stoi(match[1].str());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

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
    if (name.ends_with(std::string(bundle::texts::archive_extension))) {
        return "An archive inside the package";
    }
    return std::nullopt;
}

// Takes std::cerr's output while the copies compile: the compile stage passes the compiler's
// diagnostics on as they come, and the check reports each with its source instead.
class QuietErrors {
public:
    QuietErrors() : saved_(std::cerr.rdbuf(&sink_)) {}
    QuietErrors(const QuietErrors&) = delete;
    QuietErrors& operator=(const QuietErrors&) = delete;
    ~QuietErrors() {
        std::cerr.rdbuf(saved_);
        std::cerr.clear();
    }

private:
    struct Sink : std::streambuf {
        int overflow(int c) override { return c; }
    };
    Sink sink_;
    std::streambuf* saved_;
};

// The compiler's own lines from a failure's description, which begins with how it ended.
std::string diagnostic_of(const std::string& description) {
    const std::size_t start = description.find(":\n");
    return start == std::string::npos ? description : description.substr(start + 2);
}

// Compiles each source alone in its own scratch folder, so that every failure is found.
class ScratchCompiler {
public:
    ScratchCompiler() {
        if (!scratch_.isValid()) {
            throw bundle::Error("Cannot make a scratch folder to compile in: " +
                                scratch_.errorString().toStdString());
        }
    }

    // The compiler's description of the failure, or none; throws Error when it cannot run. After
    // a success the float literals the compiler changed go to `notes`, named `relative`.
    std::optional<std::string> compile(const fs::path& source, const std::string& relative,
                                       std::vector<Problem>& notes) {
        const fs::path root = bundle::to_path(scratch_.path()) / std::to_string(count_++);
        const fs::path in = root / "in";
        fs::create_directories(in);
        fs::copy_file(source, in / source.filename());
        std::optional<std::string> failure = compile_folder(root);
        if (!failure) {
            const fs::path compiled =
                root / "out" / fs::path(source.filename()).replace_extension(".mpy");
            for (const bundle::FloatNote& note :
                 bundle::float_notes(in / source.filename(), compiled, relative)) {
                notes.push_back({note.message, note.path, note.line, {}, {}});
            }
        }
        return failure;
    }

    // The same for the module the run writes from `manifest`.
    std::optional<std::string> compile_module(const bundle::ManifestValue& manifest) {
        const fs::path root = bundle::to_path(scratch_.path()) / std::to_string(count_++);
        fs::create_directories(root / "in");
        bundle::convert_yml_to_py(root / "in" / from_utf8(bundle::texts::module_file), manifest);
        return compile_folder(root);
    }

private:
    static std::optional<std::string> compile_folder(const fs::path& root) {
        try {
            const QuietErrors quiet;
            bundle::convert_py_to_mpy(root / "in", root / "out", {});
        } catch (const bundle::CompileError& failure) {
            return failure.description();
        }
        return std::nullopt;
    }

    QTemporaryDir scratch_;
    int count_ = 0;
};

struct Checker {
    fs::path folder;
    CheckReport report;

    void error(Problem problem) { report.errors.push_back(std::move(problem)); }
    void warning(Problem problem) { report.warnings.push_back(std::move(problem)); }

    // The manifest, or none when it is missing or cannot be read.
    std::optional<bundle::ManifestValue> load() {
        const std::string manifest_name(bundle::texts::manifest_file);
        const fs::path manifest_path = folder / from_utf8(manifest_name);
        if (!fs::exists(manifest_path)) {
            error({"Missing manifest.yml", manifest_name, {}, {}, bundle::manifest_help_url()});
            return std::nullopt;
        }
        try {
            return bundle::load_manifest(manifest_path);
        } catch (const std::exception& failure) {
            const std::string message = failure.what();
            // The loader's own form: "<file>: line L, column C: <problem>".
            error({std::string(bundle::texts::cannot_read_manifest) + message,
                   manifest_name,
                   number_after(message, std::regex(R"(: line (\d+), column \d+)")),
                   number_after(message, std::regex(R"(: line \d+, column (\d+))")),
                   {}});
            return std::nullopt;
        }
    }

    void check_fields(const bundle::ManifestValue& manifest) {
        for (const std::string_view field : bundle::missing_fields(manifest)) {
            error({std::string(bundle::texts::missing_field_prefix) + std::string(field),
                   std::string(bundle::texts::manifest_file),
                   {},
                   {},
                   bundle::manifest_help_url()});
        }
    }

    void check_sources(const std::optional<bundle::ManifestValue>& manifest) {
        // A compiler that cannot run is the installation's fault, not the package's.
        bundle::check_compiler_ready();
        ScratchCompiler compiler;
        const fs::path work_folder = folder / from_utf8(bundle::texts::work_folder);
        std::vector<std::pair<std::string, fs::path>> sources;
        bundle::walk_top_down(
            folder, bundle::UnlistableFolder::pass_over,
            [&](const fs::path& path) { return bundle::is_within(path, work_folder); },
            [&](const bundle::WalkedFolder& walked) {
                for (const fs::path& file : walked.files) {
                    const std::string relative = walked.relative + to_utf8(file.filename());
                    // The run compiles its own module in place of the package's manifest.py.
                    if (relative.ends_with(".py") && relative != bundle::texts::module_file) {
                        sources.emplace_back(relative, file);
                    }
                }
            },
            bundle::WalkOrder::by_name);
        try {
            for (const auto& [relative, file] : sources) {
                std::optional<std::string> failure;
                try {
                    failure = compiler.compile(file, relative, report.notes);
                } catch (const fs::filesystem_error& cannot_copy) {
                    error(
                        {"Cannot read it: " + cannot_copy.code().message(), relative, {}, {}, {}});
                    continue;
                }
                if (failure) {
                    const std::string diagnostic = diagnostic_of(*failure);
                    error({"Does not compile:\n" + diagnostic,
                           relative,
                           number_after(diagnostic, std::regex(R"(line (\d+))")),
                           {},
                           {}});
                }
            }
            if (manifest) {
                if (const auto failure = compiler.compile_module(*manifest)) {
                    error({"The manifest module made from it does not compile:\n" +
                               diagnostic_of(*failure),
                           std::string(bundle::texts::manifest_file),
                           {},
                           {},
                           {}});
                }
            }
        } catch (const std::exception& failure) {
            error({std::string("Cannot compile: ") + failure.what(), {}, {}, {}, {}});
        }
    }

    void check_shipped(const std::vector<bundle::PlannedEntry>& entries) {
        std::set<std::string> flagged_folders;
        for (const bundle::PlannedEntry& entry : entries) {
            if (entry.generated) {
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

    void check_rules(const bundle::ManifestValue& manifest,
                     const std::vector<bundle::PlannedEntry>& every_file) {
        const bundle::ManifestValue* files = bundle::find_key(manifest, "files");
        if (files == nullptr) {
            return;
        }
        const std::string manifest_name(bundle::texts::manifest_file);
        const fs::path work_folder = folder / from_utf8(bundle::texts::work_folder);
        if (!bundle::resolve_file_rules(manifest, work_folder).first) {
            warning(
                {"The files section cannot be used (it needs an include list of paths, and "
                 "an exclude list of paths if any): every file goes into the archive",
                 manifest_name,
                 {},
                 {},
                 {}});
            return;
        }
        const std::string base = to_utf8(fs::absolute(work_folder));
        for (const char* key : {"include", "exclude"}) {
            const bundle::ManifestValue* list = bundle::find_key(*files, key);
            const auto* items =
                list == nullptr ? nullptr : std::get_if<bundle::Sequence>(&list->value);
            if (items == nullptr) {
                continue;
            }
            for (const bundle::ManifestValue& item : items->items) {
                const auto* entry = std::get_if<std::string>(&item.value);
                if (entry == nullptr) {
                    continue;
                }
                const std::string path =
                    bundle::join_rule_path(base, *entry, bundle::host_path_style());
                const std::string_view prefix = bundle::rule_prefix(path);
                const bool matches = std::any_of(
                    every_file.begin(), every_file.end(), [&](const bundle::PlannedEntry& file) {
                        return std::string_view(file.work_path).starts_with(prefix);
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
        const std::string file_name = bundle::package_file_name(folder);
        if (!is_package_name(file_name)) {
            warning({"The folder's name \"" + file_name +
                         "\" is not a Python identifier: the application cannot be imported "
                         "under it",
                     {},
                     {},
                     {},
                     {}});
        }
        if (!fs::exists(folder / from_utf8(bundle::texts::initialiser_file)) &&
            !fs::exists(folder / from_utf8(bundle::texts::compiled_initialiser_file))) {
            error({std::string(bundle::texts::missing_initialiser),
                   std::string(bundle::texts::initialiser_file),
                   {},
                   {},
                   {}});
        }
        const std::optional<bundle::ManifestValue> manifest = load();
        if (manifest) {
            check_fields(*manifest);
        }
        const std::string work_name(bundle::texts::work_folder);
        // What an unfinished run changed is not the package's own: the journal's words come
        // instead of advice to remove its work folder.
        if (bundle::holds_journal(folder)) {
            error({std::string(bundle::texts::unfinished_run),
                   std::string(bundle::texts::journal_file),
                   {},
                   {},
                   {}});
        } else if (bundle::entry_exists(folder / from_utf8(work_name))) {
            error({"The package folder already holds " + work_name +
                       ", which bundling would take as its work folder and remove; remove it",
                   work_name,
                   {},
                   {},
                   {}});
        }
        check_sources(manifest);
        const bundle::ManifestValue rules = manifest.value_or(bundle::ManifestValue{});
        check_shipped(bundle::plan_entries(folder, file_name, rules));
        check_rules(rules,
                    bundle::plan_entries(folder, file_name, rules, bundle::FileRules::ignore));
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

CheckReport check_package(const fs::path& folder_path) {
    Checker checker{folder_path, {}};
    checker.run();
    return checker.report;
}

}  // namespace kpa::console
