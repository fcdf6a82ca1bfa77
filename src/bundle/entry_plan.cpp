/*
 * Walks the package folder top down and turns each folder's files into archive entries. Within a
 * folder the steps build on each other: list the files, account for the generated module, drop
 * files that a compiled source would replace, rename sources, sort, then filter and emit. The file
 * rules are matched with the paths the files would have in the work folder, not with their package
 * paths, so that path is built for every file before the filter runs.
 */
#include "bundle/entry_plan.h"

#include <algorithm>
#include <set>
#include <system_error>

#include "bundle/file_rules.h"
#include "bundle/texts.h"
#include "host/folder_walk.h"
#include "host/paths.h"

namespace kpa::bundle {

namespace fs = std::filesystem;

namespace {

// The compile stage's naming, which this plan must follow to the letter.
const std::string source_suffix = ".py";
const std::string compiled_suffix = ".mpy";

bool is_source(const std::string& name) { return name.ends_with(source_suffix); }

// Expects a name that is_source() accepts, as it cuts the suffix off unchecked: main.py gives
// main.mpy.
std::string compiled_name(const std::string& source_name) {
    return source_name.substr(0, source_name.size() - source_suffix.size()) + compiled_suffix;
}

// A file whose size cannot be read counts as 0 bytes, so the plan still holds its entry.
std::uintmax_t size_of(const fs::path& path) {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(path, error);
    return error ? 0 : size;
}

// One file as the work folder will hold it.
struct Landed {
    // Empty until the renaming pass, which runs after the list of a folder is complete.
    std::string work_name;
    std::string source_name;
    bool generated = false;
};

}  // namespace

std::vector<PlannedEntry> plan_entries(const fs::path& folder_path, const std::string& file_name,
                                       const ManifestValue& manifest, FileRules rules) {
    const fs::path temp_folder = folder_path / from_utf8(texts::work_folder);
    const auto [include_paths, exclude_paths] = resolve_file_rules(manifest, temp_folder);
    // Without include paths nothing is filtered, and the exclude paths are then not consulted
    // either.
    const bool filtering = rules == FileRules::apply && include_paths && !include_paths->empty();
    // The archive writer's own form of the work folder's path, which the rules are matched with.
    const fs::path work_root =
        from_utf8(normalise_path(to_utf8(fs::absolute(temp_folder)), host_path_style()));
    // Put in the same comparable form as the walk's root, so that the two can be compared in
    // is_within().
    const fs::path excluded = comparable_path(temp_folder);
    const std::string module_name(texts::module_file);

    std::vector<PlannedEntry> entries;
    walk_top_down(
        comparable_path(folder_path), UnlistableFolder::pass_over,
        [&excluded](const fs::path& folder) { return is_within(folder, excluded); },
        [&](const WalkedFolder& walked) {
            std::vector<Landed> landed;
            for (const fs::path& file : walked.files) {
                landed.push_back({{}, to_utf8(file.filename()), false});
            }
            // Only the package's top folder gets the generated module.
            if (walked.relative.empty()) {
                const bool own_module = std::any_of(
                    landed.begin(), landed.end(),
                    [&](const Landed& file) { return file.source_name == module_name; });
                if (!own_module) {
                    landed.push_back({{}, module_name, true});
                } else {
                    // A package's own file of that name is marked instead of adding a second one,
                    // so the name is planned once and its source is still the manifest.
                    for (Landed& file : landed) {
                        file.generated = file.generated || file.source_name == module_name;
                    }
                }
            }
            // Collected after the module was added, so that it counts among the sources too if its
            // name is one.
            std::set<std::string> compiled;
            for (const Landed& file : landed) {
                if (is_source(file.source_name)) {
                    compiled.insert(compiled_name(file.source_name));
                }
            }
            // With x.py and x.mpy both present, the set holds x.mpy and the package's own x.mpy
            // goes; otherwise both would end up under one work name.
            std::erase_if(landed,
                          [&](const Landed& file) { return compiled.contains(file.source_name); });
            for (Landed& file : landed) {
                file.work_name = is_source(file.source_name) ? compiled_name(file.source_name)
                                                             : file.source_name;
            }
            // Sorted by the new names, as renaming can change the order: a.nfo comes before a.py
            // but after a.mpy.
            std::sort(landed.begin(), landed.end(),
                      [](const Landed& a, const Landed& b) { return a.work_name < b.work_name; });

            fs::path work_folder = work_root;
            // Going part by part joins the path with the platform's own separator, and skips the
            // empty part that a trailing slash yields.
            for (const fs::path& part : from_utf8(walked.relative)) {
                if (!part.empty()) {
                    work_folder /= part;
                }
            }
            for (const Landed& file : landed) {
                const std::string work_path = to_utf8(work_folder / from_utf8(file.work_name));
                if (filtering && !should_include(work_path, *include_paths, *exclude_paths)) {
                    continue;
                }
                PlannedEntry entry;
                // The relative folder is joined as it stands, so it has to bring its own trailing
                // slash: app, lib/ and util.mpy give app/lib/util.mpy.
                entry.name = file_name + "/" + walked.relative + file.work_name;
                entry.generated = file.generated;
                // The manifest needs no relative prefix, since generated files occur only in the
                // top folder.
                entry.source = file.generated ? std::string(texts::manifest_file)
                                              : walked.relative + file.source_name;
                entry.source_path = file.generated ? walked.folder / from_utf8(texts::manifest_file)
                                                   : walked.folder / from_utf8(file.source_name);
                // The size is that of the file the entry is made from: the .py for a compiled
                // module, the manifest for the generated one.
                entry.source_size = size_of(entry.source_path);
                entry.work_path = work_path;
                entries.push_back(std::move(entry));
            }
        },
        WalkOrder::by_name);
    return entries;
}

}  // namespace kpa::bundle
