#include "journal/restore.h"

#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/confined_folder.h"
#include "host/error.h"
#include "host/paths.h"
#include "journal/journal_files.h"
#include "manifest/manifest_module.h"
#include "texts/texts.h"

// Putting the package folder back as a journal describes.
namespace kpa::journal {

namespace fs = std::filesystem;

namespace {

// The steps of a restore: each is tried, the failures are gathered; a place that cannot be
// reached without following a link is left alone and named.
class Steps {
public:
    explicit Steps(std::vector<std::string>& left_alone) : left_alone_(left_alone) {}

    template <typename Step>
    void attempt(const std::string& item, Step step) {
        try {
            step();
        } catch (const host::OutOfReach& error) {
            left_alone_.push_back(item + ": " + error.what() + ", left alone");
        } catch (const std::exception& error) {
            failures_ += (failures_.empty() ? "" : "\n") + std::string(error.what());
        }
    }
    const std::string& failures() const { return failures_; }

private:
    std::vector<std::string>& left_alone_;
    std::string failures_;
};

std::string not_as_left(const fs::path& relative, const host::EntryFacts& facts) {
    return name_in(relative) + ": " + kind_text(facts) + " now, left alone";
}

// The user changed the file since the run: the restore takes the gentler road.
struct EditedSince {};

class Restorer {
public:
    Restorer(host::ConfinedFolder& package, RestoreResult& result, bool verified)
        : package_(package), result_(result), verified_(verified) {
        const host::EntryFacts journal = package_.facts(journal_name);
        journal_time_ =
            journal.kind == Kind::regular ? journal.modified : fs::file_time_type::clock::now();
    }

    bool verified() const { return verified_; }

    static fs::path temp_beside(const fs::path& path) {
        return path.parent_path() / host::from_utf8("." + host::to_utf8(path.filename()) +
                                                    std::string(texts::replace_suffix));
    }

    // What a restore or amend killed halfway left beside the file.
    void remove_stray_temp(const fs::path& path) {
        const host::EntryFacts facts = package_.facts(temp_beside(path));
        if (facts.kind == Kind::regular && host::is_current_user(facts.owner)) {
            package_.remove_file(temp_beside(path));
        }
    }

    // The package's own file moved back from where it waited. For an unverified journal, never
    // over what stands there now (false, and named), and only a regular file.
    bool move_back(const fs::path& aside, const fs::path& path) {
        if (verified_) {
            package_.rename(aside, path);
            return true;
        }
        const host::EntryFacts facts = package_.facts(aside);
        if (facts.kind != Kind::regular) {
            result_.left_alone.push_back(not_as_left(aside, facts));
            return false;
        }
        if (!package_.link_new(aside, path)) {
            result_.left_alone.push_back(name_in(path) + ": in the way of " + name_in(aside) +
                                         ", not moved over it");
            return false;
        }
        package_.remove_file(aside);
        return true;
    }

    bool set_time(const fs::path& relative, fs::file_time_type modified) {
        if (package_.facts(relative).modified == modified) {
            return false;
        }
        package_.set_modified(relative, modified);
        return true;
    }

    // __init__.py: put back when it is still as the run left it; after the user's edit, only the
    // import line goes, where it is still the first line exactly.
    bool amended(const JournalAmended& file) {
        remove_stray_temp(file.path);
        const host::EntryFacts facts = package_.facts(file.path);
        if (facts.kind == Kind::none) {
            result_.left_alone.push_back(name_in(file.path) + ": deleted since the run");
            return false;
        }
        if (facts.kind != Kind::regular) {
            result_.left_alone.push_back(not_as_left(file.path, facts));
            return false;
        }
        if (facts.size != file.size && facts.size != file.size + file.added.size()) {
            throw EditedSince{};
        }
        const std::string content = package_.read(file.path, facts.size);
        const std::string_view rest = std::string_view(content).substr(
            content.starts_with(file.added) ? file.added.size() : content.size());
        bool changed = false;
        if (content.size() == file.size && digest_of(content) == file.digest) {
            // The line never went in, or is out already.
        } else if (content.starts_with(file.added) && rest.size() == file.size &&
                   digest_of(rest) == file.digest) {
            package_.replace(file.path, temp_beside(file.path), rest, facts);
            changed = true;
        } else {
            throw EditedSince{};
        }
        // A run never makes a file setuid, setgid or sticky.
        const fs::perms permissions =
            verified_ ? file.permissions : file.permissions & fs::perms::all;
        if (package_.facts(file.path).permissions != permissions) {
            package_.set_permissions(file.path, permissions);
            changed = true;
        }
        return set_time(file.path, file.modified) || changed;
    }

    // The same file after the user edited it since the run: read whole, as the run did.
    void edited(const JournalAmended& file) {
        const host::EntryFacts facts = package_.facts(file.path);
        const std::string content =
            package_.read(file.path, std::numeric_limits<std::uintmax_t>::max());
        std::size_t line_end = content.find('\n');
        const std::string_view first =
            std::string_view(content).substr(0, line_end == std::string::npos ? 0 : line_end);
        const std::string_view line =
            first.ends_with('\r') ? first.substr(0, first.size() - 1) : first;
        if (line_end == std::string::npos || line != manifest::import_line) {
            result_.left_alone.push_back(name_in(file.path) +
                                         ": edited since the run, kept as it is");
            return;
        }
        package_.replace(file.path, temp_beside(file.path),
                         std::string_view(content).substr(line_end + 1), facts);
        result_.left_alone.push_back(name_in(file.path) +
                                     ": edited since the run, the edit kept and the import "
                                     "line taken out");
    }

    // manifest.py: deleted when it is still the run's, the package's own moved back into a free
    // place.
    // Returns what it put back, in words; empty when nothing.
    std::string written(const JournalWritten& file) {
        const host::EntryFacts facts = package_.facts(file.path);
        std::string done;
        bool free = facts.kind == Kind::none;
        if (facts.kind == Kind::regular && facts.size == file.size &&
            digest_of(package_.read(file.path, file.size)) == file.digest) {
            package_.remove_file(file.path);
            done = name_in(file.path) + " (removed)";
            free = true;
        } else if (!free) {
            result_.left_alone.push_back(name_in(file.path) + ": written since the run, kept");
        }
        if (!file.aside || package_.facts(*file.aside).kind == Kind::none) {
            return done;
        }
        if (!free) {
            result_.left_alone.push_back("the package's own " + name_in(file.path) + " waits in " +
                                         name_in(*file.aside));
            return done;
        }
        return move_back(*file.aside, file.path) ? name_in(file.path) : done;
    }

    // Whether the entry at a compiler's output is the run's: no newer than the run's last sign of
    // life.
    bool made_by_run(const host::EntryFacts& facts) const {
        return facts.modified <= journal_time_ + later_work_margin;
    }

    bool output(const JournalOutput& output) {
        const host::EntryFacts facts = package_.facts(output.path);
        const bool run_made = facts.kind == Kind::regular && made_by_run(facts);
        if (output.aside) {
            if (package_.facts(*output.aside).kind == Kind::none) {
                return false;
            }
            if (facts.kind != Kind::none && !run_made) {
                result_.left_alone.push_back(
                    name_in(output.path) +
                    ": made since the run, kept; the package's own one waits in " +
                    name_in(*output.aside));
                return false;
            }
            if (facts.kind != Kind::none && !verified_) {
                result_.left_alone.push_back(name_in(output.path) + ": in the way of " +
                                             name_in(*output.aside) + ", not moved over it");
                return false;
            }
            return move_back(*output.aside, output.path);
        }
        if (facts.kind == Kind::none || facts.kind == Kind::folder) {
            return false;
        }
        if (facts.kind != Kind::regular) {
            result_.left_alone.push_back(not_as_left(output.path, facts));
            return false;
        }
        if (!run_made) {
            result_.left_alone.push_back(name_in(output.path) + ": made since the run, kept");
            return false;
        }
        package_.remove_file(output.path);
        return true;
    }

    bool temp_folder(const fs::path& relative) {
        const host::EntryFacts facts = package_.facts(relative);
        if (facts.kind == Kind::none) {
            return false;
        }
        if (facts.kind != Kind::folder) {
            result_.left_alone.push_back(not_as_left(relative, facts));
            return false;
        }
        if (!verified_) {
            if (const std::optional<fs::path> link = package_.find_link(relative)) {
                result_.left_alone.push_back(name_in(relative) + ": holds a link, " +
                                             host::to_utf8(*link) + ", left alone");
                return false;
            }
        }
        package_.remove_tree(relative);
        return true;
    }

private:
    host::ConfinedFolder& package_;
    RestoreResult& result_;
    bool verified_;
    fs::file_time_type journal_time_;
};

// What a run killed while it wrote the archive leaves beside the save path: deleted only when it
// is a regular file of this user at exactly the recorded place, reached from the root without
// following a link. Whatever else stands there now is not the tool's.
bool remove_archive_part(const fs::path& part, std::vector<std::string>& left_alone) {
    host::ConfinedFolder root(part.root_path());
    const fs::path relative = part.relative_path();
    const host::EntryFacts facts = root.facts(relative);
    if (facts.kind == Kind::none) {
        return false;
    }
    if (facts.kind != Kind::regular || !host::is_current_user(facts.owner)) {
        left_alone.push_back("the unfinished archive " + host::to_utf8(part) + ": " +
                             kind_text(facts) + " of " + host::user_name(facts.owner) +
                             " now, left alone");
        return false;
    }
    root.remove_file(relative);
    root.sync(relative.parent_path());
    return true;
}

// The work folder, the unfinished archive, the compiler's outputs, the files the run wrote and
// the one it amended, each tried on its own. Returns what is to be synced.
std::vector<fs::path> put_back_entries(const Journal& journal, Restorer& restorer, Steps& steps,
                                       RestoreResult& result) {
    std::vector<fs::path> to_sync;
    if (!journal.temp_folder.empty()) {
        steps.attempt(name_in(journal.temp_folder), [&] {
            if (restorer.temp_folder(journal.temp_folder)) {
                result.put_back.push_back(name_in(journal.temp_folder) + " (removed)");
            }
        });
    }
    if (journal.archive_part && !restorer.verified()) {
        // Outside the package: a journal this tool cannot check may name any file there.
        result.left_alone.push_back("the unfinished archive " +
                                    host::to_utf8(*journal.archive_part) +
                                    ": named by a journal this tool cannot check, not deleted");
    } else if (journal.archive_part) {
        steps.attempt("the unfinished archive " + host::to_utf8(*journal.archive_part), [&] {
            if (remove_archive_part(*journal.archive_part, result.left_alone)) {
                result.put_back.push_back("the unfinished archive " +
                                          host::to_utf8(*journal.archive_part) + " (removed)");
            }
        });
    }
    for (const JournalOutput& output : journal.outputs) {
        steps.attempt(name_in(output.path), [&] {
            if (restorer.output(output)) {
                result.put_back.push_back(name_in(output.path) +
                                          (output.aside ? "" : " (removed)"));
                if (output.aside) {
                    to_sync.push_back(output.path);
                }
            }
        });
    }
    for (const JournalWritten& file : journal.written) {
        steps.attempt(name_in(file.path), [&] {
            if (const std::string done = restorer.written(file); !done.empty()) {
                result.put_back.push_back(done);
            }
        });
    }
    for (const JournalAmended& file : journal.amended) {
        steps.attempt(name_in(file.path), [&] {
            try {
                if (restorer.amended(file)) {
                    result.put_back.push_back(name_in(file.path));
                    to_sync.push_back(file.path);
                }
            } catch (const EditedSince&) {
                restorer.edited(file);
            }
        });
    }
    return to_sync;
}

// After every entry has been put back, since each of those changes its folder's time.
void put_back_folder_times(const Journal& journal, host::ConfinedFolder& package,
                           Restorer& restorer, Steps& steps, RestoreResult& result,
                           std::vector<fs::path>& to_sync) {
    std::vector<std::string> folder_times;
    for (const JournalFolder& entry : journal.folders) {
        steps.attempt(name_in(entry.path), [&] {
            const host::EntryFacts facts = package.facts(entry.path);
            if (facts.kind != Kind::folder) {
                if (facts.kind != Kind::none) {
                    result.left_alone.push_back(not_as_left(entry.path, facts));
                }
                return;
            }
            if (restorer.set_time(entry.path, entry.modified)) {
                folder_times.push_back(name_in(entry.path));
            }
            to_sync.push_back(entry.path);
        });
    }
    if (!folder_times.empty()) {
        std::string text = "the modification time of ";
        for (std::size_t i = 0; i < folder_times.size(); ++i) {
            text += (i == 0 ? "" : ", ") + folder_times[i];
        }
        result.put_back.push_back(text);
    }
}

// Only once the restore is on the disk: until then, the journal must survive a power cut.
void remove_journal(const Journal& journal, host::ConfinedFolder& package, Restorer& restorer) {
    for (const fs::path& name : {journal_name, temp_name}) {
        if (package.facts(name).kind != Kind::none) {
            package.remove_file(name);
        }
    }
    package.sync();
    // Removing the journal changed the package folder's time once more.
    for (const JournalFolder& entry : journal.folders) {
        if (entry.path.empty()) {
            restorer.set_time({}, entry.modified);
            package.sync();
        }
    }
}

}  // namespace

RestoreResult restore_from_journal(const fs::path& folder, const Journal& journal, bool verified) {
    RestoreResult result;
    host::ConfinedFolder package(folder, false);
    Restorer restorer(package, result, verified);
    Steps steps(result.left_alone);
    std::vector<fs::path> to_sync = put_back_entries(journal, restorer, steps, result);
    put_back_folder_times(journal, package, restorer, steps, result, to_sync);
    for (const fs::path& path : to_sync) {
        steps.attempt(name_in(path), [&] { package.sync(path); });
    }
    if (!steps.failures().empty()) {
        throw host::Error(steps.failures());
    }
    remove_journal(journal, package, restorer);
    return result;
}

std::string describe_journal(const Journal& journal) {
    std::vector<std::string> steps;
    if (!journal.temp_folder.empty()) {
        steps.push_back("remove the folder " + name_in(journal.temp_folder) +
                        " unless it holds a link");
    }
    if (journal.archive_part) {
        steps.push_back("name, but not delete, the unfinished archive " +
                        host::to_utf8(*journal.archive_part));
    }
    for (const JournalOutput& output : journal.outputs) {
        steps.push_back(output.aside ? "move " + name_in(*output.aside) + " back to " +
                                           name_in(output.path) + " where that is free"
                                     : "delete " + name_in(output.path));
    }
    for (const JournalWritten& file : journal.written) {
        steps.push_back("delete " + name_in(file.path) + " if it is still the run's" +
                        (file.aside ? " and move " + name_in(*file.aside) + " back to it" : ""));
    }
    for (const JournalAmended& file : journal.amended) {
        steps.push_back("take the import line out of " + name_in(file.path));
    }
    if (!journal.folders.empty()) {
        steps.push_back("put back the modification times of " +
                        std::to_string(journal.folders.size()) + " folders");
    }
    std::string text;
    for (const std::string& step : steps) {
        text += (text.empty() ? "" : "; ") + step;
    }
    return text.empty() ? "nothing" : text;
}

}  // namespace kpa::journal
