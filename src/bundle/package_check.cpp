#include "bundle/package_check.h"

#include <QString>
#include <algorithm>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include "bundle/float_notes.h"
#include "bundle/initialiser_preface.h"
#include "bundle/package_reader.h"
#include "bundle/package_review.h"
#include "bundle/work_folder.h"
#include "compiler/compile_pool.h"
#include "host/error.h"
#include "host/interrupt.h"
#include "host/paths.h"
#include "manifest/manifest_module.h"
#include "texts/texts.h"

namespace kpa::bundle {

namespace {

namespace fs = std::filesystem;

// The compiler's own lines from a failure's description, which begins with how it ended.
std::string diagnostic_of(const std::string& description) {
    const std::size_t start = description.find(":\n");
    return start == std::string::npos ? description : description.substr(start + 2);
}

// Copies of the sources in a work folder of the check's own, outside the package. They share one
// folder but where their names could be one file's on some host (they differ only in case or
// Unicode form, or have one stem and so one .mpy): each such twin goes to the next folder on.
class ScratchCopies {
public:
    explicit ScratchCopies(const fs::path& package_folder) : work_(package_folder) {}

    // Where a file named `name` is to be written: a folder holding none of its twins.
    fs::path place(const fs::path& name) {
        const QString twin =
            host::to_qstring(name.stem()).normalized(QString::NormalizationForm_C).toCaseFolded();
        const int folder = taken_[twin]++;
        const fs::path path = work_.path() / std::to_string(folder);
        if (folder == folders_) {
            fs::create_directory(path);
            ++folders_;
        }
        return path / name;
    }

private:
    WorkFolder work_;
    std::map<QString, int> taken_;
    int folders_ = 0;
};

// What each compiled item is reported as: a copy to compile, or why it could not be copied.
struct Item {
    std::string source;
    std::optional<std::string> unreadable;
    bool is_module = false;
    // What the bundle puts first in this source's copy.
    std::string_view preface;
};

// A failing source's error: the compiler's words on the user's lines, as the bundle gives them.
Problem compile_error(const Item& item, compiler::CompileResult result, const fs::path& copy) {
    to_user_lines(result, item.preface);
    const std::string diagnostic = diagnostic_of(result.description);
    if (item.is_module) {
        return {"The manifest module made from it does not compile:\n" + diagnostic,
                item.source,
                {},
                {},
                {}};
    }
    std::string message = "Does not compile:\n" + diagnostic;
    if (const auto hint = user_syntax_hint(copy, result.line, item.preface)) {
        message += "\n" + *hint;
    }
    return {message, item.source, result.line, {}, {}};
}

// Every source the bundle compiles, as the bundle compiles it, each from a copy outside the
// package, so that every failure is found, in the plan's order; a source the inspection found
// unreadable is reported there already.
void check_sources(const Inspection& inspection, compiler::Compiler& compiler,
                   CheckReport& report) {
    std::set<std::string> unreadable;
    for (const Problem& problem : inspection.plan.problems) {
        unreadable.insert(problem.path);
    }
    const auto error = [&report](Problem problem) { report.errors.push_back(std::move(problem)); };
    // A compiler that cannot run is the installation's fault, not the package's.
    compiler.check_ready();
    try {
        ScratchCopies scratch(inspection.plan.folder_path);
        const PackageReader package(inspection.plan);
        // The same bytes the bundle compiles, so that each finds what the other kept.
        const std::string preface = initialiser_preface();
        std::vector<Item> items;
        std::vector<fs::path> copies;
        for (const PlanEntry& entry : inspection.plan.entries) {
            if (!entry.shipped || entry.action != EntryAction::compiled ||
                unreadable.contains(entry.source)) {
                continue;
            }
            const std::string_view own = takes_preface(entry) ? preface : std::string_view();
            try {
                const fs::path copy =
                    scratch.place(relative_source(inspection.plan, entry).filename());
                package.copy(entry, copy, own);
                copies.push_back(copy);
                items.push_back({entry.source, std::nullopt, false, own});
            } catch (const host::FolderError& cannot_read) {
                items.push_back(
                    {entry.source, "Cannot read it: " + cannot_read.reason(), false, {}});
            }
        }
        // An attribute key the module cannot take is the manifest's error already.
        const bool module_judged = std::any_of(
            inspection.errors.begin(), inspection.errors.end(), [](const Problem& problem) {
                return problem.path == texts::manifest_file &&
                       problem.message.starts_with(texts::attribute_key_prefix);
            });
        if (inspection.manifest && !module_judged) {
            const fs::path module = scratch.place(host::from_utf8(texts::module_file));
            manifest::convert_yml_to_py(module, *inspection.manifest);
            copies.push_back(module);
            items.push_back({std::string(texts::manifest_file), std::nullopt, true, {}});
        }
        compiler::CompilePool pool(compiler, copies);
        std::size_t next_copy = 0;
        std::vector<CompiledSource> compiled;
        for (const Item& item : items) {
            if (item.unreadable) {
                error({*item.unreadable, item.source, {}, {}, {}});
                continue;
            }
            const fs::path& copy = copies[next_copy];
            compiler::CompileResult result = pool.take(next_copy++);
            if (!result.succeeded) {
                error(compile_error(item, std::move(result), copy));
            } else if (!item.is_module) {
                compiled.push_back({item.source, copy, fs::path(copy).replace_extension(".mpy"),
                                    preface_lines(item.preface)});
            }
        }
        const fs::path literals = scratch.place("literals.py").parent_path();
        for (Problem& note : float_notes(compiled, compiler, literals)) {
            report.notes.push_back(std::move(note));
        }
        if (const std::string notice = compiler.notice(); !notice.empty()) {
            report.notes.push_back({notice, {}, {}, {}, {}});
        }
    } catch (const host::Interrupted&) {
        throw;
    } catch (const std::exception& failure) {
        error({std::string("Cannot compile: ") + failure.what(), {}, {}, {}, {}});
    }
}

}  // namespace

CheckReport check_package(const fs::path& folder_path, compiler::Compiler& compiler) {
    return check_inspected_package(inspect_package(folder_path), compiler);
}

CheckReport check_inspected_package(const Inspection& inspection, compiler::Compiler& compiler) {
    CheckReport report{inspection.errors, inspection.secrets, inspection.warnings, {}};
    check_sources(inspection, compiler, report);
    return report;
}

}  // namespace kpa::bundle
