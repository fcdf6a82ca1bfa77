#pragma once

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "bundle/bundle_plan.h"
#include "bundle/outcome.h"
#include "bundle/package_review.h"
#include "bundle/problem.h"

// The checks of the inspection, by concern, and where they put what they find; for
// review_checks.cpp and the other review_*.cpp files alone.
namespace kpa::bundle::checks {

// What the bytes of the files that ship show, each file read once as the plan opens it: by the
// index of its entry.
struct ShippedBytes {
    std::set<std::size_t> private_keys;
    std::set<std::size_t> byte_order_marks;  // of the sources read
    std::mutex lock;
};

struct Findings {
    Inspection inspection;
    std::filesystem::path folder;
    ShippedBytes bytes;

    // The first error's refusal is how the run ends; without one, the run is refused with the
    // problem's message.
    void error(Problem problem, Outcome refusal);
    void error(Problem problem);
    void warning(Problem problem);
    // A warning about what the run meets in the folder, listed among run_warnings too.
    void run_warning(Problem problem);
    // A file that would ship and looks like a secret.
    void secret(Problem problem);

    // Whether the bytes of the plan's `entry` hold a private key, or start with a byte order mark.
    bool holds_private_key(const PlanEntry& entry) const;
    bool starts_with_bom(const PlanEntry& entry) const;
};

// Reads a file that is to ship into `bytes` (review_contents.cpp): whether it holds a private
// key, and for a source whether it starts with a byte order mark.
void read_shipped_bytes(ShippedBytes& bytes, const PlanEntry& entry, std::size_t index,
                        std::FILE* file);

// What the run needs of the package and what it takes as its own (review_package_files.cpp):
// __init__.py, manifest.yml (loaded into the findings) and its required fields, and the files the
// run would take over or cannot change.
void check_initialiser(Findings& findings);
void load_manifest_file(Findings& findings);
void check_fields(Findings& findings);
void check_run_files(Findings& findings);
// The tool's own state, settings and cache folders, which may not lie inside the package.
void check_tool_folders(Findings& findings);
// SOURCE_DATE_EPOCH, read now so that a value the archive cannot take fails before anything
// changes.
void check_source_date(Findings& findings);

// What should not ship (review_shipping.cpp): a folder name that cannot be imported, files
// that are no part of an application or look like secrets, the package's own manifest.py, file
// rules that do not do what they seem to, and rules that leave out the initialiser.
void check_name(Findings& findings);
void check_shipped(Findings& findings);
void check_own_module(Findings& findings);
void check_rules(Findings& findings);
void check_initialiser_ships(Findings& findings);

// What the device will find of the modules (review_modules.cpp): a package's own x.mpy or
// manifest.mpy that the compiled file replaces, a source that starts with a byte order mark, a
// folder of modules whose name cannot be imported, a link to a folder (never followed), and
// names that folding case or Unicode forms makes one.
void check_replaced_files(Findings& findings);
void check_module_folders(Findings& findings);
void check_folder_links(Findings& findings);
void check_twins(Findings& findings);

// The archive's entry names as unpackers elsewhere read them (review_names.cpp).
void check_entry_names(Findings& findings);

// What the run meets in the folder while it reads (review_folders.cpp): links that lead out
// of the package, folders that others may write to.
void check_links(Findings& findings);
void check_folder_access(Findings& findings);

// `name` (bytes) as a problem shows it: control characters and bytes that are not UTF-8 escaped.
std::string shown_name(std::string_view name);

}  // namespace kpa::bundle::checks
