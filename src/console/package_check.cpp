#include "console/package_check.h"

#include <QTemporaryDir>
#include <exception>
#include <iostream>
#include <regex>
#include <set>
#include <streambuf>

#include "bundle/compile_server.h"
#include "bundle/compile_stage.h"
#include "bundle/inspection.h"
#include "bundle/texts.h"
#include "host/error.h"
#include "host/paths.h"
#include "manifest/manifest_module.h"

namespace kpa::console {

namespace {

namespace fs = std::filesystem;
using bundle::from_utf8;
using bundle::to_utf8;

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

    // The compiler's description of the failure, or none; throws Error when it cannot run.
    std::optional<std::string> compile(const fs::path& source) {
        const fs::path root = bundle::to_path(scratch_.path()) / std::to_string(count_++);
        const fs::path in = root / "in";
        fs::create_directories(in);
        fs::copy_file(source, in / source.filename());
        return compile_folder(root);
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

// Every source the bundle compiles, each in a scratch folder of its own, so that every failure
// is found; a source the inspection found unreadable is reported there already.
void check_sources(const bundle::Inspection& inspection, CheckReport& report) {
    std::set<std::string> unreadable;
    for (const bundle::PlanProblem& problem : inspection.plan.problems) {
        unreadable.insert(problem.path);
    }
    const auto error = [&report](Problem problem) { report.errors.push_back(std::move(problem)); };
    // A compiler that cannot run is the installation's fault, not the package's.
    bundle::check_compiler_ready();
    try {
        ScratchCompiler compiler;
        for (const bundle::PlanEntry& entry : inspection.plan.entries) {
            if (!entry.shipped || entry.action != bundle::EntryAction::compiled ||
                unreadable.contains(entry.source)) {
                continue;
            }
            std::optional<std::string> failure;
            try {
                failure = compiler.compile(entry.source_path);
            } catch (const fs::filesystem_error& cannot_copy) {
                error(
                    {"Cannot read it: " + cannot_copy.code().message(), entry.source, {}, {}, {}});
                continue;
            }
            if (failure) {
                const std::string diagnostic = diagnostic_of(*failure);
                error({"Does not compile:\n" + diagnostic,
                       entry.source,
                       number_after(diagnostic, std::regex(R"(line (\d+))")),
                       {},
                       {}});
            }
        }
        if (inspection.manifest) {
            if (const auto failure = compiler.compile_module(*inspection.manifest)) {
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

}  // namespace

CheckReport check_package(const fs::path& folder_path) {
    const bundle::Inspection inspection = bundle::inspect_package(folder_path);
    CheckReport report{inspection.errors, inspection.warnings};
    check_sources(inspection, report);
    return report;
}

}  // namespace kpa::console
