#include "bundle/package_check.h"

#include <QTemporaryDir>
#include <algorithm>
#include <exception>
#include <set>

#include "bundle/float_notes.h"
#include "bundle/package_reader.h"
#include "bundle/package_review.h"
#include "bundle/syntax_hints.h"
#include "compiler/compile_pool.h"
#include "host/error.h"
#include "host/file_io.h"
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

// Copies of the sources, each alone in a scratch folder of its own beside its own name, compiled
// through one warm compiler, so that every failure is found and the package is left untouched.
class ScratchCopies {
public:
    ScratchCopies() {
        if (!scratch_.isValid()) {
            throw host::Error("Cannot make a scratch folder to compile in: " +
                              scratch_.errorString().toStdString());
        }
    }

    // Where a copy of `entry`'s source, read through `package` as a run reads it, is to be
    // compiled. Throws Error when it cannot be read so.
    fs::path copy(const PackageReader& package, const PlanEntry& entry) {
        const fs::path copy = next_folder() / entry.source_path.filename();
        package.copy(entry, copy);
        return copy;
    }

    // A folder of its own for anything else the check compiles.
    fs::path folder() { return next_folder(); }

    // Where the module the run writes from `manifest` is to be compiled.
    fs::path write_module(const manifest::ManifestValue& manifest) {
        const fs::path module = next_folder() / host::from_utf8(texts::module_file);
        manifest::convert_yml_to_py(module, manifest);
        return module;
    }

private:
    fs::path next_folder() {
        const fs::path folder = host::to_path(scratch_.path()) / std::to_string(count_++);
        fs::create_directories(folder);
        return folder;
    }

    QTemporaryDir scratch_{host::to_qstring(host::temp_folder() / "kpa-bundler-XXXXXX")};
    int count_ = 0;
};

// Every source the bundle compiles, each from a copy in a scratch folder of its own, so that
// every failure is found, in the plan's order; a source the inspection found unreadable is
// reported there already.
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
        ScratchCopies scratch;
        const PackageReader package(inspection.plan);
        // What each source is reported as: a copy to compile, or why it could not be copied.
        struct Item {
            std::string source;
            std::optional<std::string> unreadable;
            bool is_module = false;
        };
        std::vector<Item> items;
        std::vector<fs::path> copies;
        for (const PlanEntry& entry : inspection.plan.entries) {
            if (!entry.shipped || entry.action != EntryAction::compiled ||
                unreadable.contains(entry.source)) {
                continue;
            }
            try {
                copies.push_back(scratch.copy(package, entry));
                items.push_back({entry.source, std::nullopt});
            } catch (const host::FolderError& cannot_read) {
                items.push_back({entry.source, "Cannot read it: " + cannot_read.reason()});
            }
        }
        // An attribute key the module cannot take is the manifest's error already.
        const bool module_judged = std::any_of(
            inspection.errors.begin(), inspection.errors.end(), [](const Problem& problem) {
                return problem.path == texts::manifest_file &&
                       problem.message.starts_with(texts::attribute_key_prefix);
            });
        if (inspection.manifest && !module_judged) {
            copies.push_back(scratch.write_module(*inspection.manifest));
            items.push_back({std::string(texts::manifest_file), std::nullopt, true});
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
            const compiler::CompileResult result = pool.take(next_copy++);
            if (result.succeeded) {
                if (!item.is_module) {
                    compiled.push_back(
                        {item.source, copy, fs::path(copy).replace_extension(".mpy"), 0});
                }
                continue;
            }
            const std::string diagnostic = diagnostic_of(result.description);
            if (item.is_module) {
                error({"The manifest module made from it does not compile:\n" + diagnostic,
                       item.source,
                       {},
                       {},
                       {}});
            } else {
                std::string message = "Does not compile:\n" + diagnostic;
                if (result.line) {
                    if (const auto hint =
                            carried_syntax_hint(host::read_file_bytes(copy), *result.line)) {
                        message += "\n" + *hint;
                    }
                }
                error({message, item.source, result.line, {}, {}});
            }
        }
        for (Problem& note : float_notes(compiled, compiler, scratch.folder())) {
            report.notes.push_back(std::move(note));
        }
        // The compiles are over: Node.js ends while the scratch copies are removed.
        compiler.release();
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
