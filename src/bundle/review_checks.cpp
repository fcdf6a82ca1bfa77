/*
 * Inspects a package folder and gathers the results in one Findings object. inspect_package
 * creates it and run_checks passes it to the checks in a fixed order, where they add errors,
 * warnings and secrets through its methods. The manifest is loaded before the plan is made from
 * it, and the checks after that can use the plan's entries.
 */
#include "bundle/review_checks.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "bundle/package_review.h"
#include "host/paths.h"
#include "manifest/manifest_value.h"
#include "texts/texts.h"

namespace kpa::bundle {

namespace fs = std::filesystem;

namespace checks {

// Only the first error sets the refusal, so the order of the checks decides how the run ends;
// later errors are just listed.
void Findings::error(Problem problem, Outcome refusal) {
    if (!inspection.refusal) {
        refusal.problem = problem;
        inspection.refusal = std::move(refusal);
    }
    inspection.errors.push_back(std::move(problem));
}
void Findings::error(Problem problem) {
    // Copied first, because the next call moves the problem away while it also needs the message.
    const std::string message = problem.message;
    error(std::move(problem), {RunEnd::refused, message, {}});
}
void Findings::warning(Problem problem) {
    problem.severity = Severity::warning;
    inspection.warnings.push_back(std::move(problem));
}
void Findings::secret(Problem problem) {
    problem.severity = Severity::secret;
    inspection.secrets.push_back(std::move(problem));
}
// `entry` must be a reference into the plan's own vector, not a copy: its distance from the first
// element is the index looked up, 2 for the third entry.
bool Findings::holds_private_key(const PlanEntry& entry) const {
    return bytes.private_keys.contains(
        static_cast<std::size_t>(&entry - inspection.plan.entries.data()));
}
bool Findings::starts_with_bom(const PlanEntry& entry) const {
    return bytes.byte_order_marks.contains(
        static_cast<std::size_t>(&entry - inspection.plan.entries.data()));
}
void Findings::run_warning(Problem problem) {
    problem.severity = Severity::warning;
    inspection.run_warnings.push_back(problem);
    warning(std::move(problem));
}

namespace {

void check_tree(Findings& findings) {
    for (const Problem& problem : findings.inspection.plan.problems) {
        findings.error(problem, {RunEnd::failed,
                                 problem.path.empty() ? problem.message
                                                      : problem.path + ": " + problem.message,
                                 {}});
    }
}

void run_checks(Findings& findings) {
    check_initialiser(findings);
    load_manifest_file(findings);
    if (findings.inspection.manifest) {
        check_fields(findings);
    }
    check_run_files(findings);
    check_tool_folders(findings);
    // Without a manifest an empty one stands in, so the later checks still have a plan.
    findings.inspection.plan = plan_bundle(
        findings.folder, findings.inspection.manifest.value_or(manifest::ManifestValue{}),
        ManifestModule::generated,
        [&findings](const PlanEntry& entry, std::size_t index, std::FILE* file) {
            read_shipped_bytes(findings.bytes, entry, index, file);
        });
    // The manifest.yml that ships is the one the module is made of.
    for (PlanEntry& entry : findings.inspection.plan.entries) {
        if (entry.action == EntryAction::copied && entry.source == texts::manifest_file &&
            findings.inspection.manifest_identity) {
            entry.identity = findings.inspection.manifest_identity;
        }
    }
    // The plan's problems join after those of the checks above, so an earlier error keeps the
    // refusal.
    check_tree(findings);
    check_name(findings);
    check_shipped(findings);
    check_links(findings);
    check_entry_names(findings);
    check_folder_access(findings);
    check_own_module(findings);
    check_replaced_files(findings);
    check_module_folders(findings);
    check_folder_links(findings);
    check_twins(findings);
    if (findings.inspection.manifest) {
        check_rules(findings);
        check_initialiser_ships(findings);
    }
    check_source_date(findings);
}

}  // namespace

}  // namespace checks

Inspection inspect_package(const fs::path& folder_path) {
    checks::Findings findings{{}, host::comparable_path(folder_path), {}};
    checks::run_checks(findings);
    // Findings holds a mutex and cannot be moved, so only the inspection is handed out.
    return std::move(findings.inspection);
}

}  // namespace kpa::bundle
