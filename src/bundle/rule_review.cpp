/*
 * Explains what the manifest's files section does to a plan, without changing the plan. Rule
 * entries and planned files are brought to the same form, normalised paths in the work folder, and
 * compared as text. The core is the gap between two tests: what an entry matches by its start, and
 * what its writer meant by it; files in that gap become warnings. Whether a file ships is read
 * from the plan, so the plan must already have the rules applied. Callers get problems or text
 * back and do the reporting themselves.
 */
#include "bundle/rule_review.h"

#include <algorithm>
#include <optional>

#include "archive/file_rules.h"
#include "host/paths.h"
#include "texts/texts.h"

namespace kpa::bundle {

namespace {

// Named in a warning before "and N more".
constexpr std::size_t files_named = 5;

struct RuleEntry {
    std::string key;   // "include" or "exclude"
    std::string text;  // as the manifest writes it
    std::string path;  // joined to the work folder and normalised, as the rules match it
};

// Reads one list of the files section in the order written. A missing section, a missing key or a
// value that is not a sequence gives an empty result, and items that are not strings are skipped.
std::vector<RuleEntry> rule_entries(const manifest::ManifestValue& values, const std::string& base,
                                    const char* key) {
    std::vector<RuleEntry> entries;
    const manifest::ManifestValue* files = manifest::find_key(values, "files");
    // Each step passes a null on to the next, so one test at the end covers every way the list can
    // be absent.
    const manifest::ManifestValue* list =
        files == nullptr ? nullptr : manifest::find_key(*files, key);
    const auto* items = list == nullptr ? nullptr : std::get_if<manifest::Sequence>(&list->value);
    if (items == nullptr) {
        return entries;
    }
    for (const manifest::ManifestValue& item : items->items) {
        if (const auto* text = std::get_if<std::string>(&item.value)) {
            entries.push_back(
                {key, *text, archive::join_rule_path(base, *text, host::host_path_style())});
        }
    }
    return entries;
}

// Must follow the same path style as the normalised paths it is compared with, or nothing would
// count as inside a folder.
char host_separator() { return host::host_path_style() == host::PathStyle::windows ? '\\' : '/'; }

// Whether the entry at `rule` takes `file` as its writer means it: the file itself, what is in it
// as a folder, or for a source its compiled form.
bool names_itself(const std::string& rule, const std::string& file) {
    // The separator keeps neighbours apart: "/w/lib" takes "/w/lib" and "/w/lib/a.mpy", but not
    // "/w/library.mpy".
    if (file == rule || file.starts_with(rule + host_separator())) {
        return true;
    }
    const std::string_view stem = archive::rule_prefix(rule);
    // Equal sizes mean that nothing was cut from the rule, so it has no compiled form to look for.
    // If "/w/main.py" is cut to "/w/main", the file "/w/main.mpy" is what its writer meant.
    return stem.size() != rule.size() && file == std::string(stem) + ".mpy";
}

// A bare comparison of starts with no separator asked for, so "/w/lib" also matches
// "/w/library.mpy". That surplus is what the review reports.
bool matches_prefix(const std::string& rule, const std::string& file) {
    return std::string_view(file).starts_with(archive::rule_prefix(rule));
}

// The work path of each entry of the plan, as the rules match it.
std::vector<std::string> work_paths(const BundlePlan& plan) {
    // One path for each entry, in the plan's order and with none left out: later code uses the
    // same index for both.
    std::vector<std::string> paths;
    for (const PlanEntry& entry : plan.entries) {
        paths.push_back(
            archive::normalise_path(host::to_utf8(entry.work_path), host::host_path_style()));
    }
    return paths;
}

std::string base_of(const BundlePlan& plan) {
    // Made absolute first, so that a relative work folder still gives rule paths that can be
    // compared from their first character.
    return archive::normalise_path(host::to_utf8(std::filesystem::absolute(plan.temp_folder)),
                                   host::host_path_style());
}

// Two names give "a and b", three give "a, b and c", and seven give "a, b, c, d, e and 2 more".
std::string listed(const std::vector<std::string>& names) {
    std::string text;
    const std::size_t shown = std::min(names.size(), files_named);
    for (std::size_t i = 0; i < shown; ++i) {
        // The "and" goes before the last name only when all names are shown; in a shortened list
        // it is kept for the count that follows.
        text += (i == 0 ? "" : i + 1 == shown && shown == names.size() ? " and " : ", ") + names[i];
    }
    if (names.size() > shown) {
        text += " and " + std::to_string(names.size() - shown) + " more";
    }
    return text;
}

// Names every file, unlike the shortened list in the sentence, because the user is meant to copy
// this text into the manifest.
std::string bracketed(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) {
        text += (text.empty() ? "" : ", ") + name;
    }
    return "[" + text + "]";
}

// Returns the first such character so that the message can quote it. An entry with several still
// gives one warning.
std::optional<char> pattern_char(const std::string& text) {
    for (const char c : text) {
        if (c == '*' || c == '?' || c == '[') {
            return c;
        }
    }
    return std::nullopt;
}

Problem rule_warning(const std::string& message) {
    return {message, std::string(texts::manifest_file), {}, {}, {}};
}

// Sources of the plan, by the user's names, that `rule` matches only through its text's start
// and that no entry of `others` names itself, among the entries `counted` picks.
template <typename Counted>
std::vector<std::string> beyond_itself(const RuleEntry& rule, const std::vector<RuleEntry>& others,
                                       const BundlePlan& plan,
                                       const std::vector<std::string>& paths, Counted counted) {
    std::vector<std::string> sources;
    // The index ties the entry to its work path, so paths must come from the same plan.
    for (std::size_t i = 0; i < plan.entries.size(); ++i) {
        const PlanEntry& entry = plan.entries[i];
        if (entry.action == EntryAction::generated || !counted(entry, paths[i]) ||
            !matches_prefix(rule.path, paths[i]) || names_itself(rule.path, paths[i])) {
            continue;
        }
        // The list of others may hold the rule itself. That changes nothing, because files the
        // rule names itself were passed over above.
        const bool meant = std::any_of(others.begin(), others.end(), [&](const RuleEntry& other) {
            return names_itself(other.path, paths[i]);
        });
        if (!meant) {
            sources.push_back(entry.source);
        }
    }
    return sources;
}

}  // namespace

std::vector<Problem> review_file_rules(const manifest::ManifestValue& values,
                                       const BundlePlan& plan) {
    std::vector<Problem> warnings;
    const manifest::ManifestValue* files = manifest::find_key(values, "files");
    if (files == nullptr) {
        return warnings;
    }
    // No include list here means that the rules are not applied and everything ships. Judging
    // single entries would then mislead, so one warning about the section is given and the review
    // ends.
    if (!archive::resolve_file_rules(values, plan.temp_folder).first) {
        const auto* section = std::get_if<manifest::Mapping>(&files->value);
        // An exclude alone gets its own message, since adding an include makes it work; other
        // unusable shapes share the general one.
        if (section != nullptr && manifest::find_key(*files, "include") == nullptr &&
            manifest::find_key(*files, "exclude") != nullptr) {
            warnings.push_back(
                rule_warning("The files section's exclude has no effect without an include, so "
                             "every file goes into the archive: to take everything but these, "
                             "add `include: [.]`"));
        } else {
            warnings.push_back(
                rule_warning("The files section cannot be used (it needs an include list of "
                             "paths, and an exclude list of paths if any): every file goes into "
                             "the archive"));
        }
        return warnings;
    }
    const std::string base = base_of(plan);
    const std::vector<std::string> paths = work_paths(plan);
    const std::vector<RuleEntry> includes = rule_entries(values, base, "include");
    const std::vector<RuleEntry> excludes = rule_entries(values, base, "exclude");
    // Tells for each file whether some include entry matches it, whatever the excludes do. The
    // review of the excludes needs this.
    std::vector<bool> included(paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
        included[i] = std::any_of(includes.begin(), includes.end(), [&](const RuleEntry& rule) {
            return matches_prefix(rule.path, paths[i]);
        });
    }
    // Only called with a path taken from the list, so the search succeeds. Equal paths would find
    // the first of them, which carries the same included value.
    const auto index_of = [&](const std::string& path) {
        return static_cast<std::size_t>(std::find(paths.begin(), paths.end(), path) -
                                        paths.begin());
    };
    for (const std::vector<RuleEntry>* rules : {&includes, &excludes}) {
        for (const RuleEntry& rule : *rules) {
            const std::string quoted = "The " + rule.key + " entry \"" + rule.text + "\"";
            // Comes before the search for matches, so that an entry like "*.py" is told about
            // patterns and not merely that it matches no file.
            if (const std::optional<char> c = pattern_char(rule.text)) {
                warnings.push_back(rule_warning(
                    quoted + " holds " + std::string(1, *c) +
                    ", which is matched as text: patterns are not supported; name the files "
                    "and folders themselves, or take every file with `include: [.]`"));
                continue;
            }
            // Counts files that do not ship as well, so an exclude entry that has done its work is
            // not called useless.
            const bool any = std::any_of(paths.begin(), paths.end(), [&](const std::string& file) {
                return matches_prefix(rule.path, file);
            });
            if (!any) {
                warnings.push_back(rule_warning(quoted + " of the files section matches no file"));
                continue;
            }
            const bool is_include = rules == &includes;
            // The entry's own list is passed as the others: a file that another include names
            // outright is no surprise, and likewise among the excludes.
            const std::vector<std::string> surprises = beyond_itself(
                rule, *rules, plan, paths, [&](const PlanEntry& entry, const std::string& path) {
                    // For an exclude only files that some include takes are counted; the rest
                    // would be absent without it. With include "lib" and exclude "lib/a", a
                    // "lib/ab.py" is reported, but a "docs/x.txt" is not.
                    return is_include ? entry.shipped : !entry.shipped && included[index_of(path)];
                });
            if (surprises.empty()) {
                continue;
            }
            const std::string why =
                " (an entry matches every path that starts with its text, not only itself and "
                "what is in it)";
            // A surplus include can be put right with an exclude list, which is written out ready
            // to use; for a surplus exclude the advice is to rename or to list files singly.
            warnings.push_back(rule_warning(
                is_include ? quoted + " also takes " + listed(surprises) + why +
                                 ": leave them out with `exclude: " + bracketed(surprises) + "`"
                           : quoted + " also leaves out " + listed(surprises) + why +
                                 ": rename them, or leave out what is meant file by file"));
        }
    }
    return warnings;
}

// True only when an entry is the file's own path: "certs/key.pem" names that file, while "certs"
// or "." merely takes it along.
bool included_by_name(const manifest::ManifestValue& values, const std::string& source) {
    // The folder given here is arbitrary, since only whether the rules can be used at all is
    // asked.
    if (!archive::resolve_file_rules(values, "x").first) {
        return false;
    }
    // The base has no effect on the answer, because the comparison below uses the entry's text and
    // not its joined path.
    for (const RuleEntry& rule : rule_entries(values, "/", "include")) {
        if (archive::normalise_path(rule.text, host::PathStyle::posix) == source) {
            return true;
        }
    }
    return false;
}

// Returns the finished message, or an empty string when the initialiser ships or the plan has
// none.
std::string initialiser_left_out(const manifest::ManifestValue& values, const BundlePlan& plan) {
    const std::string initialiser(texts::initialiser_file);
    const std::string compiled(texts::compiled_initialiser_file);
    const PlanEntry* found = nullptr;
    for (const PlanEntry& entry : plan.entries) {
        // Found by its name in the archive and not by its source, so it does not matter whether
        // the package holds it as source or already compiled.
        if (entry.name == plan.file_name + "/" + compiled) {
            found = &entry;
        }
    }
    if (found == nullptr || found->shipped) {
        return {};
    }
    const std::string path =
        archive::normalise_path(host::to_utf8(found->work_path), host::host_path_style());
    const std::string base = base_of(plan);
    // Stands when no exclude matches: a file left out by neither list's exclusion was simply never
    // included.
    std::string rule = "no include entry takes it";
    for (const RuleEntry& exclude : rule_entries(values, base, "exclude")) {
        if (matches_prefix(exclude.path, path)) {
            rule = "the exclude entry \"" + exclude.text + "\" leaves it out";
            // The first matching exclude in the manifest's order is named; others that match too
            // are not mentioned.
            break;
        }
    }
    return "The files section leaves out " + found->source + " (" + rule +
           "): the archive would lack " + compiled +
           ", and the device could not import the package; add " + initialiser +
           " to the include list";
}

}  // namespace kpa::bundle
