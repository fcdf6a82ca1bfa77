/*
 * Looks for package files and folders that would not reach the device as their writer expects, and
 * adds a warning for each to the shared findings. The checks read the finished plan and, where a
 * file's presence matters, the package folder itself, so the plan must be filled first. They hand
 * nothing to one another and can run in any order. Entries that do not ship are passed over, since
 * their names cannot clash or mislead in the archive.
 */
#include <QString>
#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <system_error>

#include "archive/file_rules.h"
#include "bundle/review_checks.h"
#include "host/paths.h"
#include "manifest/utf8_text.h"
#include "texts/texts.h"

namespace kpa::bundle::checks {

namespace fs = std::filesystem;

namespace {

// Looks at the path itself and not through a link, so a link to a regular file answers false. A
// missing path or a failed query also answers false, since the error code overload does not throw.
bool is_regular(const fs::path& path) {
    std::error_code ignored;
    return fs::is_regular_file(fs::symlink_status(path, ignored));
}

// A name as the file systems that fold case and Unicode forms compare it.
std::string folded(const std::string& name) {
    // Plain ASCII folds to its lower case and is its own NFC: most names need no Unicode tables.
    if (std::all_of(name.begin(), name.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        return manifest::ascii_lower(name);
    }
    // Composing comes first, so that a letter written as E plus a combining accent becomes one
    // character before it is folded. It then gets the same key as the ready-made small letter.
    return QString::fromStdString(name)
        .normalized(QString::NormalizationForm_C)
        .toCaseFolded()
        .toStdString();
}

// Compares without folding case, so a pair that shares a folded key but fails here is told apart
// by its letters' case.
bool same_in_nfc(const std::string& a, const std::string& b) {
    return QString::fromStdString(a).normalized(QString::NormalizationForm_C) ==
           QString::fromStdString(b).normalized(QString::NormalizationForm_C);
}

}  // namespace

void check_replaced_files(Findings& findings) {
    const std::string compiled_module(texts::module_output_file);
    // Only the top of the package folder is looked at: a file of this name in a subfolder is not
    // reported here.
    if (is_regular(findings.folder / host::from_utf8(compiled_module))) {
        findings.warning({"The package's own " + compiled_module +
                              " does not ship: the manifest module compiled from manifest.yml "
                              "takes its place in the archive; rename it if the application "
                              "imports it",
                          compiled_module,
                          {},
                          {},
                          {}});
    }
    for (const PlanEntry& entry : findings.inspection.plan.entries) {
        if (!entry.shipped || entry.action != EntryAction::compiled) {
            continue;
        }
        // Swaps the last three characters for the compiled extension: "lib/x.py" gives
        // "lib/x.mpy". This relies on the source of a compiled entry ending in a three-character
        // extension.
        const std::string own = entry.source.substr(0, entry.source.size() - 3) + ".mpy";
        if (entry.beside_own_build && is_regular(findings.folder / host::from_utf8(own))) {
            findings.warning({"The package's own " + shown_name(own) +
                                  " does not ship: " + shown_name(entry.source) +
                                  " compiled takes its place in the archive; delete one of them",
                              shown_name(own),
                              {},
                              {},
                              {}});
        }
        if (findings.starts_with_bom(entry)) {
            findings.warning(
                {"Starts with a byte order mark, which the device takes as part of its first "
                 "name (\\ufeff before it): save it as UTF-8 without a byte order mark",
                 shown_name(entry.source),
                 {},
                 {},
                 {}});
        }
    }
}

void check_module_folders(Findings& findings) {
    // Holds folder paths already reported, so a folder with twenty modules gives one warning.
    std::set<std::string> told;
    for (const PlanEntry& entry : findings.inspection.plan.entries) {
        if (!entry.shipped || entry.action != EntryAction::compiled) {
            continue;
        }
        std::string folder;
        std::size_t start = 0;
        // Steps through the folders only. For "a/b-c/x.py" the names are "a" and "b-c", with
        // folder "a" and then "a/b-c"; "x.py" has no slash after it and is not tested.
        for (std::size_t slash = entry.source.find('/'); slash != std::string::npos;
             start = slash + 1, slash = entry.source.find('/', start)) {
            const std::string name = entry.source.substr(start, slash - start);
            folder = entry.source.substr(0, slash);
            // The path and not the bare name is remembered, so "a/b-c" and "d/b-c" are both
            // reported. It is stored only once the name has failed the test.
            if (!is_package_name(name) && told.insert(folder).second) {
                findings.warning({"The folder's name \"" + shown_name(name) +
                                      "\" is not a Python identifier: the modules in it cannot "
                                      "be imported through it; rename it",
                                  shown_name(folder),
                                  {},
                                  {},
                                  {}});
            }
        }
    }
}

void check_folder_links(Findings& findings) {
    const BundlePlan& plan = findings.inspection.plan;
    // Without a manifest both lists are empty, the filter in the loop is skipped and each link is
    // reported.
    const auto [include, exclude] =
        findings.inspection.manifest
            ? archive::resolve_file_rules(*findings.inspection.manifest, plan.temp_folder)
            : std::pair<archive::PathList, archive::PathList>{};
    for (const fs::path& link : plan.folder_links) {
        // Works on the text of the paths alone. Resolving them would follow the link and lose its
        // place in the package.
        const fs::path relative = link.lexically_relative(plan.folder_path);
        if (include) {
            // The rules are resolved against the work folder, so the link is moved to the place it
            // would have there before it is compared with them.
            const std::string work = archive::normalise_path(
                host::to_utf8(fs::absolute(plan.temp_folder / relative)), host::host_path_style());
            // The rules take the folder, or name something inside it that cannot ship through the
            // link.
            const bool named_inside =
                std::any_of(include->begin(), include->end(), [&work](const std::string& entry) {
                    // The size test comes first and keeps the index in range. With work "/t/lib",
                    // the entry "/t/lib/a.py" counts, but "/t/lib2/a.py" has no separator at that
                    // place and "/t/lib/" names nothing inside.
                    return entry.size() > work.size() + 1 && entry.starts_with(work) &&
                           (entry[work.size()] == '/' || entry[work.size()] == '\\');
                });
            if (!named_inside && !archive::should_include(work + "/", *include, *exclude)) {
                continue;
            }
        }
        std::error_code ignored;
        // Gives the target as the link states it. If it cannot be read the path is empty, and the
        // warning is still made.
        const fs::path target = fs::read_symlink(link, ignored);
        findings.warning(
            {"A link to the folder " + shown_name(host::to_utf8(target)) +
                 ", which bundling does not follow: none of its files is in the archive; put "
                 "the folder itself in the package",
             shown_name(host::to_utf8(relative.generic_string())),
             {},
             {},
             {}});
    }
}

void check_twins(Findings& findings) {
    // Maps a folded name to the first archive name that produced it.
    std::map<std::string, std::string> first_of;
    for (const PlanEntry& entry : findings.inspection.plan.entries) {
        if (!entry.shipped) {
            continue;
        }
        // An emplace on a taken key changes nothing, so a third spelling is compared with the
        // first one and not with the second. The whole archive path is the key: "app/Lib/a.mpy"
        // and "app/lib/a.mpy" meet here.
        const auto [seen, fresh] = first_of.emplace(folded(entry.name), entry.name);
        // The very same name twice is not a matter of case or Unicode form, so it is passed over
        // here.
        if (fresh || seen->second == entry.name) {
            continue;
        }
        const std::string& other = seen->second;
        const std::string how = same_in_nfc(other, entry.name)
                                    ? "are one name in two Unicode forms (NFC and NFD)"
                                    : "differ only in case";
        findings.warning({shown_name(other) + " and " + shown_name(entry.name) + " " + how +
                              ": where names are compared so (Windows, macOS) one replaces the "
                              "other when the archive is unpacked; rename one",
                          shown_name(entry.source),
                          {},
                          {},
                          {}});
    }
}

}  // namespace kpa::bundle::checks
