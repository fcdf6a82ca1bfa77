/*
 * Keeps a record of a package folder on disk as JSON and uses it to put the folder back after an
 * interrupted run. write_journal builds the record under a temporary name and renames it into
 * place; read_journal looks for both names and parses what it finds. restore_from_journal then
 * undoes the recorded changes, syncs them, and deletes the journal last, so a restore that fails
 * can be started again. recover_unlocked_folder takes the folder's lock around that sequence,
 * while recover_folder takes none itself. Paths in the journal are relative to the package folder,
 * except that of the unfinished archive.
 */
#include "bundle/journal.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <system_error>

#include "bundle/archive.h"
#include "bundle/texts.h"
#include "host/error.h"
#include "host/file_io.h"
#include "host/host.h"
#include "host/paths.h"

namespace kpa::bundle {

namespace fs = std::filesystem;

namespace {

// Stored as the value of kind_key, so one lookup in parse checks both that the file is a journal
// and that its layout is known.
constexpr int journal_version = 1;
const QString kind_key = "kpa-bundler-journal";

fs::path journal_path(const fs::path& folder) { return folder / from_utf8(texts::journal_file); }
fs::path temp_path(const fs::path& folder) { return folder / from_utf8(texts::journal_temp_file); }

// File contents and paths may be bytes that are no valid text, which a JSON string cannot carry.
// Base64 keeps them exact: the single byte E9 becomes "6Q==".
QString encode_bytes(std::string_view bytes) {
    return QString::fromLatin1(
        QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())).toBase64());
}
std::string decode(const QJsonValue& value) {
    // A key that is absent yields an undefined value, which is no string either, so this one test
    // covers missing and mistyped fields.
    if (!value.isString()) {
        throw Error("a field is missing");
    }
    return QByteArray::fromBase64(value.toString().toLatin1()).toStdString();
}
QString encode(const fs::path& path) { return encode_bytes(to_utf8(path)); }
// An empty path passes, because the loop has no parts to look at; it stands for the package folder
// itself.
fs::path decode_path(const QJsonValue& value) {
    const fs::path path = from_utf8(decode(value));
    // Only ever below the package folder: a damaged journal must not reach elsewhere.
    for (const fs::path& part : path) {
        // The root name is tested apart from is_absolute because a Windows path such as C:x is
        // relative, yet joining it to the folder would discard the folder.
        if (part == ".." || path.is_absolute() || path.has_root_name()) {
            throw Error("a path leaves the package folder");
        }
    }
    return path;
}

// Written as a decimal string because a tick count can exceed 2^53, beyond which a JSON number
// read as a double loses digits. The unit and epoch are those of the standard library's file
// clock.
QString encode_time(fs::file_time_type time) {
    return QString::number(static_cast<qlonglong>(time.time_since_epoch().count()));
}
fs::file_time_type decode_time(const QJsonValue& value) {
    bool ok = false;
    // A missing or non-string value turns into an empty string, which fails the conversion and so
    // throws as well.
    const qlonglong count = value.toString().toLongLong(&ok);
    if (!ok) {
        throw Error("a time is missing");
    }
    return fs::file_time_type(fs::file_time_type::duration(count));
}

QByteArray serialise(const Journal& journal) {
    QJsonArray files;
    for (const JournalFile& file : journal.files) {
        // Permissions are stored as the plain number of their bits, so mode 0644 appears as 420.
        QJsonObject entry{{"path", encode(file.path)},
                          {"permissions", static_cast<int>(file.permissions)},
                          {"modified", encode_time(file.modified)}};
        // The key is left out, not written empty, when there are no bytes. parse can then tell a
        // file that was empty from one that restore_file must delete.
        if (file.bytes) {
            entry["bytes"] = encode_bytes(*file.bytes);
        }
        files.append(entry);
    }
    QJsonArray outputs;
    for (const JournalOutput& output : journal.outputs) {
        QJsonObject entry{{"path", encode(output.path)}};
        if (output.aside) {
            entry["aside"] = encode(*output.aside);
        }
        outputs.append(entry);
    }
    QJsonArray folders;
    for (const JournalFolder& folder : journal.folders) {
        folders.append(
            QJsonObject{{"path", encode(folder.path)}, {"modified", encode_time(folder.modified)}});
    }
    QJsonObject document{{kind_key, journal_version},
                         {"work_folder", encode(journal.work_folder)},
                         {"files", files},
                         {"outputs", outputs},
                         {"folders", folders}};
    if (journal.archive_part) {
        document["archive_part"] = encode(*journal.archive_part);
    }
    return QJsonDocument(document).toJson(QJsonDocument::Compact);
}

// Throws Error when the document, its version or a required field is unusable, so a caller gets a
// whole journal or none.
Journal parse(const std::string& bytes) {
    QJsonParseError parse_error;
    const QJsonDocument document =
        QJsonDocument::fromJson(QByteArray::fromStdString(bytes), &parse_error);
    if (!document.isObject()) {
        throw Error(parse_error.errorString().toStdString());
    }
    const QJsonObject root = document.object();
    // A missing key reads as 0, which never equals the version, so foreign JSON objects are
    // refused here too.
    if (root[kind_key].toInt() != journal_version) {
        throw Error("not a journal this version of the tool writes");
    }
    Journal journal;
    journal.work_folder = decode_path(root["work_folder"]);
    // An absent list reads as an empty one and adds no entries; the same holds for outputs and
    // folders.
    for (const QJsonValue& value : root["files"].toArray()) {
        const QJsonObject entry = value.toObject();
        JournalFile file{decode_path(entry["path"]), std::nullopt,
                         static_cast<fs::perms>(entry["permissions"].toInt()),
                         decode_time(entry["modified"])};
        if (entry.contains("bytes")) {
            file.bytes = decode(entry["bytes"]);
        }
        journal.files.push_back(std::move(file));
    }
    for (const QJsonValue& value : root["outputs"].toArray()) {
        const QJsonObject entry = value.toObject();
        JournalOutput output{decode_path(entry["path"]), std::nullopt};
        if (entry.contains("aside")) {
            output.aside = decode_path(entry["aside"]);
        }
        journal.outputs.push_back(std::move(output));
    }
    for (const QJsonValue& value : root["folders"].toArray()) {
        const QJsonObject entry = value.toObject();
        journal.folders.push_back({decode_path(entry["path"]), decode_time(entry["modified"])});
    }
    if (root.contains("archive_part")) {
        const fs::path part = from_utf8(decode(root["archive_part"]));
        // The one path outside the package folder: only ever one of the archive's own files.
        if (!is_archive_part_path(part)) {
            throw Error("the archive's file is not one the tool writes");
        }
        journal.archive_part = part;
    }
    return journal;
}

// Looks at the entry itself and does not follow a link, so a dangling link still counts as
// existing. When the status cannot be read, the result counts as neither existing nor a regular
// file.
fs::file_status own_status(const fs::path& path) {
    std::error_code ignored;
    return fs::symlink_status(path, ignored);
}

std::string name_in(const fs::path& relative) {
    return relative.empty() ? "the package folder" : to_utf8(relative.generic_string());
}

// The steps of a restore: each is tried, the failures are gathered.
class Steps {
public:
    // Lets the steps after a failed one still run. The messages are joined with line breaks, and
    // restore_from_journal throws them together at the end.
    template <typename Step>
    void attempt(Step step) {
        try {
            step();
        } catch (const std::exception& error) {
            failures_ += (failures_.empty() ? "" : "\n") + std::string(error.what());
        }
    }
    const std::string& failures() const { return failures_; }

private:
    std::string failures_;
};

[[noreturn]] void fail(const std::string& what, const fs::path& path,
                       const std::error_code& error) {
    throw Error("Cannot " + what + " " + to_utf8(path) + ": " + error.message());
}

// Returns whether the time had to be changed, which decides if the entry is reported as put back.
bool set_time(const fs::path& path, fs::file_time_type modified) {
    std::error_code error;
    // The error is tested as well because a failed query returns a sentinel time that could in
    // principle equal the wanted one.
    if (fs::last_write_time(path, error) == modified && !error) {
        return false;
    }
    fs::last_write_time(path, modified, error);
    if (error) {
        fail("put back the modification time of", path, error);
    }
    return true;
}

// Returns whether anything was changed. Contents come first, then permissions, then the time,
// since writing the contents would alter the time again.
bool restore_file(const fs::path& path, const JournalFile& file) {
    std::error_code error;
    // No recorded bytes means the file is to be absent. Only a regular file is deleted; a link or
    // folder at that path stays.
    if (!file.bytes) {
        if (!fs::is_regular_file(own_status(path))) {
            return false;
        }
        fs::remove(path, error);
        if (error) {
            fail("delete", path, error);
        }
        return true;
    }
    bool changed = false;
    // Comparing first avoids rewriting a file the run left alone. A link at the path is not a
    // regular file, so it goes to the write without being read.
    if (!fs::is_regular_file(own_status(path)) || read_file_bytes(path) != *file.bytes) {
        write_file_bytes(path, *file.bytes);
        changed = true;
    }
    if (own_status(path).permissions() != file.permissions) {
        fs::permissions(path, file.permissions, error);
        if (error) {
            fail("put back the permissions of", path, error);
        }
        changed = true;
    }
    // set_time must stand on the left: with changed first, the short circuit would skip restoring
    // the time of exactly those files that were just rewritten.
    return set_time(path, file.modified) || changed;
}

bool restore_output(const fs::path& folder, const JournalOutput& output) {
    const fs::path path = folder / output.path;
    std::error_code error;
    if (output.aside) {
        const fs::path aside = folder / *output.aside;
        // No entry under the aside name means there is nothing to move back, for instance because
        // an earlier restore already did it. Whatever is at the output path is then kept.
        if (!fs::exists(own_status(aside))) {
            return false;
        }
        // The rename also replaces a file now standing at the output path, so no separate delete
        // is needed.
        fs::rename(aside, path, error);
        if (error) {
            throw Error("Cannot move " + to_utf8(aside) + " back to " + to_utf8(path) + ": " +
                        error.message());
        }
        return true;
    }
    const fs::file_status status = own_status(path);
    // Without an aside the output is simply deleted, but a folder under that name is left alone.
    if (!fs::exists(status) || fs::is_directory(status)) {
        return false;
    }
    fs::remove(path, error);
    if (error) {
        fail("delete", path, error);
    }
    return true;
}

// What a run killed while it wrote the archive leaves beside the save path. Only a regular file:
// whatever else stands there now is not the tool's.
bool remove_archive_part(const fs::path& part) {
    if (!fs::is_regular_file(own_status(part))) {
        return false;
    }
    std::error_code error;
    fs::remove(part, error);
    if (error) {
        fail("delete the unfinished archive", part, error);
    }
    return true;
}

}  // namespace

// The final name appears only once the contents are complete and synced. A failure before the
// rename removes the temporary file and throws.
void write_journal(const fs::path& folder, const Journal& journal) {
    const fs::path temp = temp_path(folder);
    // Returns the error for the caller to throw. The reason is worked out before the call, so
    // removing the file cannot overwrite errno first.
    const auto fail_with = [&](const std::string& reason) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        return Error("Cannot write the run journal " + to_utf8(journal_path(folder)) + ": " +
                     reason);
    };
    {
        FileHandle file = open_file(temp, "wb");
        if (!file) {
            throw fail_with(errno_reason());
        }
        const QByteArray bytes = serialise(journal);
        // Cleared so that a failure which sets no errno is not reported with a stale reason from
        // an earlier call.
        errno = 0;
        // Flush and close are checked too, since buffered data may fail only there. release()
        // gives up the handle so that it is not closed a second time.
        if (std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), file.get()) !=
                static_cast<std::size_t>(bytes.size()) ||
            std::fflush(file.get()) != 0 || std::fclose(file.release()) != 0) {
            throw fail_with(errno_reason());
        }
    }
    try {
        // Must come before the rename; otherwise a power cut could leave the final name pointing
        // at incomplete contents.
        sync_to_disk(temp);
    } catch (const Error&) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        throw;
    }
    std::error_code error;
    fs::rename(temp, journal_path(folder), error);
    if (error) {
        throw fail_with(error.message());
    }
    // The rename is a change to the folder, so the folder is synced to make the new name last.
    sync_to_disk(folder);
}

std::optional<Journal> read_journal(const fs::path& folder) {
    const fs::path path = journal_path(folder);
    // The final name takes precedence. If it cannot be parsed the error goes to the caller and the
    // file stays, because the run may already have changed the folder.
    if (fs::exists(own_status(path))) {
        try {
            return parse(read_file_bytes(path));
        } catch (const Error& error) {
            throw Error("The run journal " + to_utf8(path) +
                        " of an interrupted run cannot be read: " + error.what());
        }
    }
    const fs::path temp = temp_path(folder);
    if (!fs::exists(own_status(temp))) {
        return std::nullopt;
    }
    try {
        // A temporary file that parses was complete and only lacked its rename, so it is used like
        // the real journal.
        return parse(read_file_bytes(temp));
    } catch (const Error&) {
        // Cut short before it was whole: its run had not begun to change anything.
        std::error_code error;
        fs::remove(temp, error);
        if (error) {
            fail("delete", temp, error);
        }
        return std::nullopt;
    }
}

// Returns a description of what was put back. Steps check the present state first, so repeating a
// partly finished restore skips what is already done.
std::vector<std::string> restore_from_journal(const fs::path& folder, const Journal& journal) {
    std::vector<std::string> changed;
    std::vector<fs::path> to_sync;
    Steps steps;
    if (!journal.work_folder.empty()) {
        steps.attempt([&] {
            const fs::path work = folder / journal.work_folder;
            if (!fs::exists(own_status(work))) {
                return;
            }
            std::error_code error;
            fs::remove_all(work, error);
            if (error) {
                fail("remove the work folder", work, error);
            }
            changed.push_back(name_in(journal.work_folder) + " (removed)");
        });
    }
    if (journal.archive_part) {
        steps.attempt([&] {
            if (remove_archive_part(*journal.archive_part)) {
                changed.push_back("the unfinished archive " + to_utf8(*journal.archive_part) +
                                  " (removed)");
                // A deletion is a change to the containing folder, so the parent is synced, not
                // the vanished file.
                to_sync.push_back(journal.archive_part->parent_path());
            }
        });
    }
    for (const JournalOutput& output : journal.outputs) {
        steps.attempt([&] {
            if (restore_output(folder, output)) {
                changed.push_back(name_in(output.path) + (output.aside ? "" : " (removed)"));
                // Only an output moved back is there to be synced; a removed one no longer exists.
                if (output.aside) {
                    to_sync.push_back(folder / output.path);
                }
            }
        });
    }
    for (const JournalFile& file : journal.files) {
        steps.attempt([&] {
            if (restore_file(folder / file.path, file)) {
                changed.push_back(name_in(file.path) + (file.bytes ? "" : " (removed)"));
                if (file.bytes) {
                    to_sync.push_back(folder / file.path);
                }
            }
        });
    }
    // After every entry has been put back, since each of those changes its folder's time.
    std::vector<std::string> folder_times;
    for (const JournalFolder& entry : journal.folders) {
        steps.attempt([&] {
            if (set_time(folder / entry.path, entry.modified)) {
                folder_times.push_back(name_in(entry.path));
            }
            // Queued even when the time was already right, because files inside may have been
            // renamed or deleted.
            to_sync.push_back(folder / entry.path);
        });
    }
    if (!folder_times.empty()) {
        // Folder times are gathered into one item: an empty path and lib give "the modification
        // time of the package folder, lib".
        std::string text = "the modification time of ";
        for (std::size_t i = 0; i < folder_times.size(); ++i) {
            text += (i == 0 ? "" : ", ") + folder_times[i];
        }
        changed.push_back(text);
    }
    for (const fs::path& path : to_sync) {
        steps.attempt([&] { sync_to_disk(path); });
    }
    // A failed step or sync ends the restore here with both journal names untouched, so the next
    // recovery can try again.
    if (!steps.failures().empty()) {
        throw Error(steps.failures());
    }

    // Only now: until the restore is on the disk, the journal must survive a power cut.
    for (const fs::path& path : {journal_path(folder), temp_path(folder)}) {
        std::error_code error;
        // Removing a name that does not exist is no error, so it does not matter which of the two
        // was read.
        fs::remove(path, error);
        if (error) {
            fail("delete the run journal", path, error);
        }
    }
    sync_to_disk(folder);
    // Removing the journal changed the package folder's time once more.
    for (const JournalFolder& entry : journal.folders) {
        // The journal lies directly in the package folder, so only the entry with the empty path
        // needs its time set again.
        if (entry.path.empty()) {
            set_time(folder, entry.modified);
            sync_to_disk(folder);
        }
    }
    return changed;
}

// Joins the items with commas, as in "put back app.py, lib/util.mpy (removed)".
std::string RecoveryReport::summary() const {
    if (!had_journal) {
        return "nothing to do";
    }
    if (put_back.empty()) {
        return "the interrupted run had changed nothing";
    }
    std::string text;
    for (const std::string& item : put_back) {
        text += (text.empty() ? "" : ", ") + item;
    }
    return "put back " + text;
}

RecoveryReport recover_folder(const fs::path& folder) {
    const std::optional<Journal> journal = read_journal(folder);
    if (!journal) {
        return {};
    }
    return {true, restore_from_journal(folder, *journal)};
}

RecoveryReport recover_unlocked_folder(const fs::path& folder) {
    std::error_code ignored;
    if (!fs::is_directory(folder, ignored)) {
        throw Error("Cannot restore " + to_utf8(folder) + ": not a folder");
    }
    // Held until the function returns, so the journal is read and the restore finished under the
    // same lock.
    const FolderLock lock(folder);
    // Tested before held() so that a busy folder gets its own message and other lock failures give
    // their reason.
    if (lock.held_elsewhere()) {
        throw Error(std::string(texts::folder_busy));
    }
    if (!lock.held()) {
        throw Error(lock.failure());
    }
    return recover_folder(folder);
}

// True for a temporary file that was cut short as well; read_journal then deletes it and reports
// no journal.
bool holds_journal(const fs::path& folder) {
    return entry_exists(journal_path(folder)) || entry_exists(temp_path(folder));
}

}  // namespace kpa::bundle
