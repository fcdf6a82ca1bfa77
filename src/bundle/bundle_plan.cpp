#include "bundle/bundle_plan.h"

#include <algorithm>
#include <set>
#include <system_error>

#include "archive/file_rules.h"
#include "host/file_io.h"
#include "host/folder_walk.h"
#include "host/paths.h"
#include "manifest/utf8_text.h"
#include "texts/texts.h"

namespace kpa::bundle {

namespace fs = std::filesystem;

namespace {

const std::string source_suffix = ".py";
const std::string compiled_suffix = ".mpy";

bool is_source(const std::string& name) { return name.ends_with(source_suffix); }

std::string compiled_name(const std::string& source_name) {
    return source_name.substr(0, source_name.size() - source_suffix.size()) + compiled_suffix;
}

std::uintmax_t size_of(const fs::path& path) {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(path, error);
    return error ? 0 : size;
}

std::optional<fs::file_time_type> time_of(const fs::path& path) {
    std::error_code error;
    const fs::file_time_type time = fs::last_write_time(path, error);
    return error ? std::nullopt : std::optional(time);
}

// What the run itself keeps at the top of the package folder while it lasts.
bool is_run_file(const std::string& name) {
    return name == texts::journal_file || name == texts::journal_temp_file ||
           name == texts::lock_file;
}

const std::string rename_advice =
    " is not UTF-8: an archive entry's name must be, for a device to find the file; rename it";

// Why the archive could not take the file at `path`, or nothing when it can be read.
std::optional<std::string> unreadable_because(const fs::path& path) {
    std::error_code error;
    const fs::file_status own = fs::symlink_status(path, error);
    const fs::file_status target = fs::status(path, error);
    if (error) {
        return fs::is_symlink(own) ? "a link that leads nowhere" : error.message();
    }
    if (fs::is_fifo(target)) {
        return std::string("a FIFO, not a file");
    }
    if (fs::is_socket(target)) {
        return std::string("a socket, not a file");
    }
    if (fs::is_block_file(target) || fs::is_character_file(target)) {
        return std::string("a device, not a file");
    }
    if (!fs::is_regular_file(target)) {
        return std::string("not a regular file");
    }
    if (!host::open_regular_file(path)) {
        return host::errno_reason();
    }
    return std::nullopt;
}

// One file as the work folder will hold it.
struct Landed {
    fs::path source_path;
    std::string source_name;
    std::string work_name;
    EntryAction action = EntryAction::copied;
};

std::vector<Landed> landed_files(const host::WalkedFolder& walked, bool at_top, bool with_module,
                                 std::vector<Problem>& problems) {
    const std::string module_name(texts::module_file);
    std::vector<Landed> landed;
    bool own_module = false;
    for (const fs::path& file : walked.files) {
        const std::string name = host::to_utf8(file.filename());
        if (at_top && is_run_file(name)) {
            continue;
        }
        if (!manifest::is_utf8(name)) {
            problems.push_back(
                {"The name" + rename_advice, manifest::readable_bytes(walked.relative + name)});
            continue;
        }
        const bool generated = with_module && at_top && name == module_name;
        own_module = own_module || generated;
        landed.push_back({file,
                          name,
                          {},
                          generated         ? EntryAction::generated
                          : is_source(name) ? EntryAction::compiled
                                            : EntryAction::copied});
    }
    if (with_module && at_top && !own_module) {
        landed.push_back({walked.folder / host::from_utf8(module_name),
                          module_name,
                          {},
                          EntryAction::generated});
    }
    // x.mpy beside x.py stays in the package: the fresh build of x.py takes its place.
    std::set<std::string> compiled;
    for (const Landed& file : landed) {
        if (is_source(file.source_name)) {
            compiled.insert(compiled_name(file.source_name));
        }
    }
    std::erase_if(landed, [&](const Landed& file) { return compiled.contains(file.source_name); });
    for (Landed& file : landed) {
        file.work_name =
            is_source(file.source_name) ? compiled_name(file.source_name) : file.source_name;
    }
    std::sort(landed.begin(), landed.end(),
              [](const Landed& a, const Landed& b) { return a.work_name < b.work_name; });
    return landed;
}

}  // namespace

std::string package_file_name(const fs::path& folder_path) {
    const fs::path last = folder_path.has_filename() ? folder_path : folder_path.parent_path();
    return host::to_utf8(last.filename());
}

std::vector<fs::path> BundlePlan::compiler_outputs() const {
    std::vector<fs::path> outputs;
    for (const PlanEntry& entry : entries) {
        if (entry.shipped && entry.action != EntryAction::copied) {
            outputs.push_back(entry.source_path.parent_path() / entry.work_path.filename());
        }
    }
    return outputs;
}

BundlePlan in_work_folder(BundlePlan plan, const fs::path& work_folder) {
    for (PlanEntry& entry : plan.entries) {
        entry.work_path = work_folder / entry.work_path.lexically_relative(plan.temp_folder);
    }
    plan.temp_folder = work_folder;
    return plan;
}

fs::path relative_source(const BundlePlan& plan, const PlanEntry& entry) {
    return entry.source_path.lexically_relative(plan.folder_path);
}

BundlePlan plan_bundle(const fs::path& folder_path, const manifest::ManifestValue& manifest,
                       ManifestModule module) {
    BundlePlan plan;
    plan.folder_path = host::comparable_path(folder_path);
    plan.folder_identity = host::identity_through_links(plan.folder_path);
    plan.file_name = package_file_name(plan.folder_path);
    plan.temp_folder = plan.folder_path / host::from_utf8(texts::work_folder);
    if (!manifest::is_utf8(plan.file_name)) {
        plan.problems.push_back({"The package folder's name \"" +
                                     manifest::readable_bytes(plan.file_name) + "\"" +
                                     rename_advice + " (it begins every entry name)",
                                 {}});
    }

    const auto [include_paths, exclude_paths] =
        archive::resolve_file_rules(manifest, plan.temp_folder);
    const bool filtering = include_paths && !include_paths->empty();
    // The form the rule paths take, so that the two compare as texts.
    const std::string rule_root =
        archive::normalise_path(host::to_utf8(plan.temp_folder), host::host_path_style());

    const auto readable_relative = [&plan](const fs::path& folder) {
        return manifest::readable_bytes(host::to_utf8(folder.lexically_relative(plan.folder_path)));
    };
    const auto leave_out = [&](const fs::path& folder) {
        if (host::is_within(folder, plan.temp_folder)) {
            return true;
        }
        if (folder != plan.folder_path && !manifest::is_utf8(host::to_utf8(folder.filename()))) {
            plan.problems.push_back(
                {"The folder's name" + rename_advice, readable_relative(folder)});
            return true;
        }
        return false;
    };
    const auto passed_over = [&](const fs::path& folder, const std::string& reason) {
        plan.problems.push_back(
            {"The folder cannot be read: " + reason, readable_relative(folder) + "/"});
    };

    host::walk_top_down(
        plan.folder_path, host::UnlistableFolder::pass_over, leave_out,
        [&](const host::WalkedFolder& walked) {
            plan.folders.push_back(walked.folder);
            const bool at_top = walked.relative.empty();
            const fs::path work_folder =
                at_top ? plan.temp_folder : plan.temp_folder / host::from_utf8(walked.relative);
            for (Landed& file :
                 landed_files(walked, at_top, module == ManifestModule::generated, plan.problems)) {
                PlanEntry entry;
                entry.source_path = std::move(file.source_path);
                entry.action = file.action;
                entry.source = file.action == EntryAction::generated
                                   ? std::string(texts::manifest_file)
                                   : walked.relative + file.source_name;
                entry.work_path = work_folder / host::from_utf8(file.work_name);
                entry.name = plan.file_name + "/" + walked.relative + file.work_name;
                const std::string rule_path =
                    rule_root + std::string(1, '/') + walked.relative + file.work_name;
                entry.shipped =
                    !filtering || archive::should_include(
                                      archive::normalise_path(rule_path, host::host_path_style()),
                                      *include_paths, *exclude_paths);
                if (entry.action == EntryAction::generated) {
                    const fs::path manifest =
                        plan.folder_path / host::from_utf8(texts::manifest_file);
                    entry.source_size = size_of(manifest);
                    entry.source_time = time_of(manifest);
                } else {
                    entry.source_size = size_of(entry.source_path);
                    entry.source_time = time_of(entry.source_path);
                    std::error_code ignored;
                    entry.identity = host::identity_through_links(entry.source_path);
                    if (fs::is_symlink(fs::symlink_status(entry.source_path, ignored))) {
                        entry.through_link = true;
                        entry.link_target = entry.identity;
                    }
                    if (entry.shipped) {
                        if (const auto why = unreadable_because(entry.source_path)) {
                            plan.problems.push_back(
                                {"The archive cannot take it: " + *why, entry.source});
                        }
                    }
                }
                plan.entries.push_back(std::move(entry));
            }
        },
        host::WalkOrder::by_name, passed_over);
    return plan;
}

}  // namespace kpa::bundle
