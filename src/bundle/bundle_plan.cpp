/*
 * Walks a package folder once and turns what it finds into a list of entries plus a list of
 * problems. For each folder the walk enters, the files are first reduced to those that will land
 * in the work folder, renamed and sorted, then turned into entries with their paths, archive name
 * and file-rule verdict. Only when the walk is over are the files themselves examined and opened,
 * on several threads, with failures merged back among the walk's problems. Until then an entry
 * carries no identity, so code that needs one must run after that second stage.
 */
#include "bundle/bundle_plan.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "archive/file_rules.h"
#include "bundle/at_once.h"
#include "host/confined_folder.h"
#include "host/error.h"
#include "host/folder_walk.h"
#include "host/paths.h"
#include "manifest/utf8_text.h"
#include "texts/texts.h"

namespace kpa::bundle {

namespace fs = std::filesystem;

namespace {

const std::string source_suffix = ".py";
const std::string compiled_suffix = ".mpy";

// The match is by exact case, so "X.PY" is no source and is copied as it is.
bool is_source(const std::string& name) { return name.ends_with(source_suffix); }

std::string compiled_name(const std::string& source_name) {
    // The name must already end in the source suffix, since its length is cut off unchecked:
    // "lib.py" has 6 characters, keeps the first 3 and becomes "lib.mpy".
    return source_name.substr(0, source_name.size() - source_suffix.size()) + compiled_suffix;
}

// What the run itself keeps at the top of the package folder while it lasts.
bool is_run_file(const std::string& name) {
    return name == texts::journal_file || name == texts::journal_temp_file ||
           name == texts::lock_file;
}

// Begins with a space because callers put the subject in front of it.
const std::string rename_advice =
    " is not UTF-8: an archive entry's name must be, for a device to find the file; rename it";

// Why the archive could not take the file at `path`, or nothing when it is a regular file, a link
// to one followed.
std::optional<std::string> unreadable_because(const fs::path& path) {
    std::error_code error;
    const fs::file_status own = fs::symlink_status(path, error);
    // This second call follows links and overwrites `error`, so the test below speaks of the
    // target, while `own` still tells whether the path itself is a link.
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
    return std::nullopt;
}

// One file as the work folder will hold it.
struct Landed {
    // For a generated module this path may name no existing file.
    fs::path source_path;
    std::string source_name;
    std::string work_name;
    EntryAction action = EntryAction::copied;
    bool beside_own_build = false;
};

// Lists the files of one walked folder under the names they take in the work folder, each name
// once, in byte order. Names that are not UTF-8 go to `problems` and get no entry.
std::vector<Landed> landed_files(const host::WalkedFolder& walked, bool at_top, bool with_module,
                                 std::vector<Problem>& problems) {
    const std::string module_name(texts::module_file);
    std::vector<Landed> landed;
    bool own_module = false;
    for (const fs::path& file : walked.files) {
        const std::string name = host::to_utf8(file.filename());
        // Only the top folder is checked: a file of the same name deeper down belongs to the
        // package and is kept.
        if (at_top && is_run_file(name)) {
            continue;
        }
        if (!manifest::is_utf8(name)) {
            problems.push_back(
                {"The name" + rename_advice, manifest::readable_bytes(walked.relative + name)});
            continue;
        }
        // A module file the package already has at its top keeps its place in the list but is
        // marked as generated, so its own content is neither read nor copied.
        const bool generated = with_module && at_top && name == module_name;
        own_module = own_module || generated;
        landed.push_back({file,
                          name,
                          {},
                          generated         ? EntryAction::generated
                          : is_source(name) ? EntryAction::compiled
                                            : EntryAction::copied});
    }
    // Without such a file the entry is added by hand, so the plan holds the module exactly once
    // either way.
    if (with_module && at_top && !own_module) {
        landed.push_back({walked.folder / host::from_utf8(module_name),
                          module_name,
                          {},
                          EntryAction::generated});
    }
    // x.mpy beside x.py stays in the package: the fresh build of x.py takes its place.
    std::set<std::string> compiled;
    // All compiled names are gathered before anything is dropped, because x.mpy sorts ahead of
    // x.py and a single pass would meet it too early.
    for (const Landed& file : landed) {
        if (is_source(file.source_name)) {
            compiled.insert(compiled_name(file.source_name));
        }
    }
    std::set<std::string> set_aside;
    std::erase_if(landed, [&](const Landed& file) {
        if (!compiled.contains(file.source_name)) {
            return false;
        }
        set_aside.insert(file.source_name);
        return true;
    });
    for (Landed& file : landed) {
        file.work_name =
            is_source(file.source_name) ? compiled_name(file.source_name) : file.source_name;
        // The generated module also displaces a compiled file of its name, but is not flagged, as
        // its action is not `compiled`.
        file.beside_own_build =
            file.action == EntryAction::compiled && set_aside.contains(file.work_name);
    }
    // Renaming can change the order, so the walk's order by source name is not enough: a.pem comes
    // before a.py, but a.mpy comes before a.pem.
    std::sort(landed.begin(), landed.end(),
              [](const Landed& a, const Landed& b) { return a.work_name < b.work_name; });
    return landed;
}

// A file of the plan, and how many problems the walk had found before it.
struct ToRead {
    std::size_t entry = 0;
    std::size_t problems_before = 0;
};

// Gives `entry` the facts of its file: one look at the entry, and one more at what a link leads
// to. Whether that is a regular file.
bool take_facts(PlanEntry& entry) {
    // The first look does not follow a link, which is how one is recognised; the second describes
    // what it leads to. When that second look finds nothing, `through_link` stays set and the
    // identity stays empty.
    std::optional<host::EntryFacts> facts = host::facts_at(entry.source_path, false);
    entry.through_link = facts && facts->kind == host::EntryFacts::Kind::link;
    if (entry.through_link) {
        facts = host::facts_at(entry.source_path, true);
    }
    if (!facts) {
        return false;
    }
    entry.source_size = facts->size;
    entry.source_time = facts->modified;
    entry.identity = host::FileIdentity{facts->device, facts->inode};
    if (entry.through_link) {
        entry.link_target = entry.identity;
    }
    return facts->kind == host::EntryFacts::Kind::regular;
}

// Why the file of the plan's entry `index` cannot be read through `folder`, or nothing when it was
// given to `read`.
std::optional<std::string> read_through(const host::ConfinedFolder& folder, const BundlePlan& plan,
                                        std::size_t index, const ShippedFileReader& read) {
    const PlanEntry& entry = plan.entries[index];
    try {
        const host::OpenedFile opened =
            folder.open_file(relative_source(plan, entry), entry.through_link);
        // Compares the file now open with the one whose facts were taken, so a file swapped in
        // between under the same path is refused before `read` sees it.
        if (opened.identity() != entry.identity) {
            return std::string("it was replaced while the package was read");
        }
        if (read) {
            // A host error thrown by `read` itself is caught below too, and becomes the reason
            // this file is refused.
            read(entry, index, opened.file.get());
        }
        return std::nullopt;
    } catch (const host::FolderError& failure) {
        return failure.reason();
    } catch (const host::Error& failure) {
        return std::string(failure.what());
    }
}

// Takes the facts of every file of `to_read`, and opens each that is to ship through the package
// folder's handle, on several threads; puts what cannot be read among the problems where the walk
// met it.
void read_files(BundlePlan& plan, const std::vector<ToRead>& to_read,
                const ShippedFileReader& read) {
    // One handle serves all threads. If it cannot be opened, the reason is kept and given to every
    // regular file that is to ship, instead of ending the plan.
    std::optional<host::ConfinedFolder> folder;
    std::string unopened;
    try {
        folder.emplace(plan.folder_path);
    } catch (const host::Error& failure) {
        unopened = failure.what();
    }
    // One slot per file: each thread writes only its own slot and its own entry, so no lock is
    // needed, and the results do not depend on which thread ends first.
    std::vector<std::optional<std::string>> refused(to_read.size());
    for_each_at_once(to_read.size(), threads_for(to_read.size()), [&](std::size_t at) {
        PlanEntry& entry = plan.entries[to_read[at].entry];
        const bool regular = take_facts(entry);
        // A file the rules leave out still has its facts taken, but is not opened and cannot cause
        // a problem.
        if (!entry.shipped) {
            return;
        }
        if (!regular) {
            refused[at] = unreadable_because(entry.source_path);
        } else if (folder) {
            refused[at] = read_through(*folder, plan, to_read[at].entry, read);
        } else {
            refused[at] = unopened;
        }
    });
    std::vector<Problem> problems;
    std::size_t walked = 0;
    for (std::size_t at = 0; at < to_read.size(); ++at) {
        // Merges the two lists in walk order. With walk problems P0 and P1 and a refused file
        // whose `problems_before` is 1, the result is P0, the refusal, P1. `walked` only grows, so
        // each problem is moved once.
        for (; walked < to_read[at].problems_before; ++walked) {
            problems.push_back(std::move(plan.problems[walked]));
        }
        if (refused[at]) {
            problems.push_back({"The archive cannot take it: " + *refused[at],
                                plan.entries[to_read[at].entry].source});
        }
    }
    // What remains was found after the last file, or is everything when there were no files to
    // read.
    for (; walked < plan.problems.size(); ++walked) {
        problems.push_back(std::move(plan.problems[walked]));
    }
    plan.problems = std::move(problems);
}

}  // namespace

std::string package_file_name(const fs::path& folder_path) {
    // "a/b/" has no file name, so its parent "a/b" is used and gives "b".
    const fs::path last = folder_path.has_filename() ? folder_path : folder_path.parent_path();
    return host::to_utf8(last.filename());
}

std::vector<fs::path> BundlePlan::compiler_outputs() const {
    std::vector<fs::path> outputs;
    for (const PlanEntry& entry : entries) {
        if (entry.shipped && entry.action != EntryAction::copied) {
            // Takes the folder of the source and the name of the work file: lib/x.py with work
            // file x.mpy gives lib/x.mpy.
            outputs.push_back(entry.source_path.parent_path() / entry.work_path.filename());
        }
    }
    return outputs;
}

BundlePlan in_work_folder(BundlePlan plan, const fs::path& work_folder) {
    for (PlanEntry& entry : plan.entries) {
        // Each path is taken relative to the old work folder, so `temp_folder` may change only
        // after this loop.
        entry.work_path = work_folder / entry.work_path.lexically_relative(plan.temp_folder);
    }
    plan.temp_folder = work_folder;
    return plan;
}

fs::path relative_source(const BundlePlan& plan, const PlanEntry& entry) {
    // Purely textual: links are not resolved, so the result still names the link itself.
    return entry.source_path.lexically_relative(plan.folder_path);
}

BundlePlan plan_bundle(const fs::path& folder_path, const manifest::ManifestValue& manifest,
                       ManifestModule module, const ShippedFileReader& read) {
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
    // Without include paths every file ships, and the exclude paths are not consulted.
    const bool filtering = include_paths && !include_paths->empty();
    // The form the rule paths take, so that the two compare as texts.
    const std::string rule_root =
        archive::normalise_path(host::to_utf8(plan.temp_folder), host::host_path_style());

    const auto readable_relative = [&plan](const fs::path& folder) {
        return manifest::readable_bytes(host::to_utf8(folder.lexically_relative(plan.folder_path)));
    };
    // The work folder is skipped silently, a folder with an unusable name with a problem. The
    // package folder is exempt from the name check because its name was already reported above.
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

    std::vector<ToRead> to_read;
    host::walk_top_down(
        plan.folder_path, host::UnlistableFolder::pass_over, leave_out,
        [&](const host::WalkedFolder& walked) {
            plan.folders.push_back(walked.folder);
            plan.folder_links.insert(plan.folder_links.end(), walked.folder_links.begin(),
                                     walked.folder_links.end());
            // `relative` is empty at the top and otherwise ends in a slash, which is why names are
            // appended to it directly below.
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
                // The rules are matched against the name in the work folder, so a source x.py is
                // judged as x.mpy.
                const std::string rule_path =
                    rule_root + std::string(1, '/') + walked.relative + file.work_name;
                entry.shipped =
                    !filtering || archive::should_include(
                                      archive::normalise_path(rule_path, host::host_path_style()),
                                      *include_paths, *exclude_paths);
                entry.beside_own_build = file.beside_own_build;
                if (entry.action == EntryAction::generated) {
                    // The module is written from the manifest, so it takes the manifest's size and
                    // time; if that file cannot be looked at, the defaults stay.
                    if (const auto facts = host::facts_at(
                            plan.folder_path / host::from_utf8(texts::manifest_file), true)) {
                        entry.source_size = facts->size;
                        entry.source_time = facts->modified;
                    }
                } else {
                    // Must come before the push below, as the current size is the index this entry
                    // will get. Name problems of the same folder are already counted, so they come
                    // before its read problems.
                    to_read.push_back({plan.entries.size(), plan.problems.size()});
                }
                plan.entries.push_back(std::move(entry));
            }
        },
        host::WalkOrder::by_name, passed_over);
    // Runs after the walk because the threads hold references into `entries`, which must no longer
    // grow.
    read_files(plan, to_read, read);
    return plan;
}

}  // namespace kpa::bundle
