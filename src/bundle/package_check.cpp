#include "bundle/package_check.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <set>
#include <string_view>

#include "bundle/check_copies.h"
#include "bundle/float_notes.h"
#include "bundle/initialiser_preface.h"
#include "bundle/package_reader.h"
#include "bundle/package_review.h"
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

// A failing source's error: the compiler's words on the user's lines, as the bundle gives them.
Problem compile_error(const CheckCopy& copy, compiler::CompileResult result) {
    to_user_lines(result, copy.preface);
    const std::string diagnostic = diagnostic_of(result.description);
    if (copy.entry == nullptr) {
        return {"The manifest module made from it does not compile:\n" + diagnostic,
                std::string(texts::manifest_file),
                {},
                {},
                {}};
    }
    std::string message = "Does not compile:\n" + diagnostic;
    if (const auto hint = user_syntax_hint(copy.path, result.line, copy.preface)) {
        message += "\n" + *hint;
    }
    return {message, copy.entry->source, result.line, {}, {}};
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
        CheckFolder scratch(inspection.plan.folder_path, compiler.jobs());
        const PackageReader package(inspection.plan);
        // The same bytes the bundle compiles, so that each finds what the other kept.
        const std::string preface = initialiser_preface();
        std::vector<CheckCopy> copies;
        for (const PlanEntry& entry : inspection.plan.entries) {
            if (!entry.shipped || entry.action != EntryAction::compiled ||
                unreadable.contains(entry.source)) {
                continue;
            }
            const fs::path name = relative_source(inspection.plan, entry).filename();
            copies.push_back({scratch.place(name, copies.size()), &entry,
                              takes_preface(entry) ? preface : std::string_view()});
        }
        // An attribute key the module cannot take is the manifest's error already.
        const bool module_judged = std::any_of(
            inspection.errors.begin(), inspection.errors.end(), [](const Problem& problem) {
                return problem.path == texts::manifest_file &&
                       problem.message.starts_with(texts::attribute_key_prefix);
            });
        if (inspection.manifest && !module_judged) {
            const fs::path module =
                scratch.place(host::from_utf8(texts::module_file), copies.size());
            manifest::convert_yml_to_py(module, *inspection.manifest);
            copies.push_back({module});
        }
        CopyingCompiler copying(compiler, package, copies);
        std::vector<fs::path> paths;
        for (const CheckCopy& copy : copies) {
            paths.push_back(copy.path);
        }
        compiler::CompilePool pool(copying, std::move(paths));
        std::vector<CompiledSource> compiled;
        for (std::size_t index = 0; index < copies.size(); ++index) {
            compiler::CompileResult result = pool.take(index);
            const CheckCopy& copy = copies[index];
            if (copy.unreadable) {
                error({*copy.unreadable, copy.entry->source, {}, {}, {}});
            } else if (!result.succeeded) {
                error(compile_error(copy, std::move(result)));
            } else if (copy.float_literals) {
                compiled.push_back({copy.entry->source, copy.path,
                                    fs::path(copy.path).replace_extension(".mpy"),
                                    preface_lines(copy.preface)});
            }
        }
        const fs::path literals = scratch.place("literals.py", 0).parent_path();
        for (Problem& note : float_notes(compiled, compiler, literals)) {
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
