#include "journal/restore.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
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

const std::string cannot_tell =
    "kept: it may be the interrupted run's compiled file, but the tool cannot tell it from yours";
// How a compiled module begins: MicroPython's mark and the bytecode version the compiler writes.
const std::string compiled_header("M\x06", 2);

class Restorer {
public:
    Restorer(host::ConfinedFolder& package, RestoreResult& result, bool verified)
        : package_(package), result_(result), verified_(verified) {}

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

    // The package's own file moved back from where it waited, onto a free name only: never over
    // what stands there now (false, and named). A journal this tool cannot check moves nothing:
    // the names it gives may be any two files of the package.
    bool move_back(const fs::path& aside, const fs::path& path) {
        if (!verified_) {
            result_.left_alone.push_back(name_in(aside) + ": named as the package's own " +
                                         name_in(path) +
                                         " by a journal this tool cannot check, not moved");
            return false;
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

    // A file where the compiler wrote beside a source is never deleted: nothing in the journal
    // tells the run's output from the user's own file of that name (one put back from a backup
    // keeps its old time; inode numbers are reused). It is named, for the user to judge.
    bool output(const JournalOutput& output) {
        const host::EntryFacts facts = package_.facts(output.path);
        if (output.aside) {
            if (package_.facts(*output.aside).kind == Kind::none) {
                return false;
            }
            if (facts.kind != Kind::none) {
                result_.left_alone.push_back(name_in(output.path) + ": " + cannot_tell +
                                             "; the package's own one waits in " +
                                             name_in(*output.aside));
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
        result_.left_alone.push_back(name_in(output.path) + ": " + cannot_tell +
                                     "; remove it if it is not yours");
        return false;
    }

    // Whether the file at `relative` in the work folder `work` is one the run made there that the
    // package can make again: a copy of the package's file at the same place, or a compiled
    // module (MicroPython's header) of a source the package holds there.
    bool made_again(const fs::path& work, const fs::path& relative,
                    const host::EntryFacts& facts) const {
        const fs::path inside = relative.lexically_relative(work);
        const host::EntryFacts original = package_.facts(inside);
        if (original.kind == Kind::regular && original.size == facts.size &&
            package_.read(relative, facts.size) == package_.read(inside, original.size)) {
            return true;
        }
        if (inside.extension() != ".mpy" || facts.size < compiled_header.size() ||
            package_.read(relative, facts.size).substr(0, compiled_header.size()) !=
                compiled_header) {
            return false;
        }
        fs::path source = inside;
        source.replace_extension(".py");
        if (inside == fs::path(host::from_utf8(texts::module_file)).replace_extension(".mpy")) {
            source = host::from_utf8(texts::manifest_file);
        }
        return package_.facts(source).kind == Kind::regular;
    }

    // Empties the folder `relative` of the work folder `work` of what made_again takes; what else
    // it holds is added to `kept`. Whether it is empty now.
    bool clear(const fs::path& work, const fs::path& relative, std::vector<std::string>& kept) {
        std::error_code error;
        std::vector<fs::path> names;
        // Names only: every step on them goes through the folder's handle.
        for (fs::directory_iterator it(package_.path() / relative, error), end; !error && it != end;
             it.increment(error)) {
            names.push_back(it->path().filename());
        }
        if (error) {
            throw host::Error("Cannot list " + name_in(relative) + ": " + error.message());
        }
        bool empty = true;
        for (const fs::path& name : names) {
            const fs::path entry = relative / name;
            const host::EntryFacts facts = package_.facts(entry);
            if (facts.kind == Kind::folder && clear(work, entry, kept)) {
                package_.remove_tree(entry);
            } else if (facts.kind == Kind::regular && made_again(work, entry, facts)) {
                package_.remove_file(entry);
            } else {
                if (facts.kind != Kind::folder) {
                    kept.push_back(name_in(entry));
                }
                empty = false;
            }
        }
        return empty;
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
        if (const std::optional<fs::path> link = package_.find_link(relative)) {
            result_.left_alone.push_back(name_in(relative) + ": holds a link, " +
                                         host::to_utf8(*link) + ", left alone");
            return false;
        }
        std::vector<std::string> kept;
        if (!clear(relative, relative, kept)) {
            std::sort(kept.begin(), kept.end());
            std::string text =
                name_in(relative) + ": kept, it holds what the tool cannot tell " + "from yours (";
            constexpr std::size_t named = 5;
            for (std::size_t i = 0; i < kept.size() && i < named; ++i) {
                text += (i == 0 ? "" : ", ") + kept[i];
            }
            if (kept.size() > named) {
                text += " and " + std::to_string(kept.size() - named) + " more";
            }
            result_.left_alone.push_back(text + "); remove it once you have taken what is yours");
            return false;
        }
        package_.remove_tree(relative);
        return true;
    }

private:
    host::ConfinedFolder& package_;
    RestoreResult& result_;
    bool verified_;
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
        steps.push_back("remove from the folder " + name_in(journal.temp_folder) +
                        " the copies of the package's files and the compiled files of its "
                        "sources, and the folder once nothing else is in it, unless it holds a "
                        "link");
    }
    if (journal.archive_part) {
        steps.push_back("name, but not delete, the unfinished archive " +
                        host::to_utf8(*journal.archive_part));
    }
    for (const JournalOutput& output : journal.outputs) {
        steps.push_back(output.aside ? "name " + name_in(*output.aside) + " (moving nothing)"
                                     : "name " + name_in(output.path) + " if it is there");
    }
    for (const JournalWritten& file : journal.written) {
        steps.push_back("delete " + name_in(file.path) + " if it is still the run's" +
                        (file.aside ? " and name " + name_in(*file.aside) : ""));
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
