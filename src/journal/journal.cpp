/*
 * Keeps a signed record of what a run changes in a package folder, and undoes an interrupted run
 * from it. write_journal serialises the record, signs it with the user's key and renames it into
 * place; read_journal checks kind, owner, size and signature before it parses.
 * restore_from_journal then takes back the recorded changes one by one, through handles that
 * confine it to the folder, and deletes the journal last, so a restore that fails can be repeated.
 * recover joins reading and restoring for the two public entry points, one of which takes the
 * folder's lock first.
 */
#include "journal/journal.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QMessageAuthenticationCode>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <limits>
#include <system_error>

#include "archive/archive.h"
#include "host/confined_folder.h"
#include "host/error.h"
#include "host/host.h"
#include "host/paths.h"
#include "host/user_state.h"
#include "manifest/manifest_module.h"
#include "texts/texts.h"

namespace kpa::journal {

namespace fs = std::filesystem;

namespace {

// 2: signed, and read through the folder's own handle. 3: what the run leaves, by digest, in
// place of the package's own bytes.
constexpr int journal_version = 3;
// Serves as both the mark and the version: the key names the kind of document and its value is the
// version. Without the key toInt gives 0, so other JSON is refused as well.
const QString kind_key = "kpa-bundler-journal";

fs::path journal_path(const fs::path& folder) {
    return folder / host::from_utf8(texts::journal_file);
}
fs::path temp_path(const fs::path& folder) {
    return folder / host::from_utf8(texts::journal_temp_file);
}

// Base64, because file names and file content need not be valid Unicode, which a JSON string has
// to be.
QString encode_bytes(std::string_view bytes) {
    return QString::fromLatin1(
        QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())).toBase64());
}
std::string decode(const QJsonValue& value) {
    // A key that is not there yields an undefined value, which is no string, so a missing field is
    // an error and not an empty one.
    if (!value.isString()) {
        throw host::Error("a field is missing");
    }
    return QByteArray::fromBase64(value.toString().toLatin1()).toStdString();
}
QString encode(const fs::path& path) { return encode_bytes(host::to_utf8(path)); }
fs::path decode_path(const QJsonValue& value) {
    const fs::path path = host::from_utf8(decode(value));
    // Only ever below the package folder: a damaged journal must not reach elsewhere.
    for (const fs::path& part : path) {
        // An empty path has no parts and passes: among the folders it stands for the package
        // folder, and as the work folder it means none. Any ".." is refused, even in a/../b, which
        // would stay inside.
        if (part == ".." || path.is_absolute() || path.has_root_name()) {
            throw host::Error("a path leaves the package folder");
        }
    }
    return path;
}

// Kept as decimal text, since a tick count can pass 2^53, beyond which a JSON number held as a
// double loses digits. The ticks are those of this build's file clock.
QString encode_time(fs::file_time_type time) {
    return QString::number(static_cast<qlonglong>(time.time_since_epoch().count()));
}
fs::file_time_type decode_time(const QJsonValue& value) {
    bool ok = false;
    // A missing value reads as an empty string, which does not convert, so it ends in the error
    // below; decode_size works the same way.
    const qlonglong count = value.toString().toLongLong(&ok);
    if (!ok) {
        throw host::Error("a time is missing");
    }
    return fs::file_time_type(fs::file_time_type::duration(count));
}

std::uintmax_t decode_size(const QJsonValue& value) {
    bool ok = false;
    const qulonglong size = value.toString().toULongLong(&ok);
    if (!ok) {
        throw host::Error("a size is missing");
    }
    return size;
}
std::string decode_digest(const QJsonValue& value) {
    const std::string digest = value.toString().toStdString();
    // SHA-256 in hex is 64 digits. Upper case is refused here, since digests are later compared as
    // plain text with the lower case of digest_of.
    if (digest.size() != 64 || digest.find_first_not_of("0123456789abcdef") != std::string::npos) {
        throw host::Error("a digest is missing");
    }
    return digest;
}

// parse must read back every key written here. An optional path is left out altogether when there
// is none, and parse asks with contains(). A change of shape needs a new journal_version, the one
// thing parse goes by to tell formats apart.
QByteArray serialise(const Journal& journal) {
    QJsonArray amended;
    for (const JournalAmended& file : journal.amended) {
        amended.append(QJsonObject{{"path", encode(file.path)},
                                   {"added", encode_bytes(file.added)},
                                   {"size", QString::number(file.size)},
                                   {"digest", QString::fromStdString(file.digest)},
                                   {"permissions", static_cast<int>(file.permissions)},
                                   {"modified", encode_time(file.modified)}});
    }
    QJsonArray written;
    for (const JournalWritten& file : journal.written) {
        QJsonObject entry{{"path", encode(file.path)},
                          {"size", QString::number(file.size)},
                          {"digest", QString::fromStdString(file.digest)}};
        if (file.aside) {
            entry["aside"] = encode(*file.aside);
        }
        written.append(entry);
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
    QJsonObject document{{kind_key, journal_version}, {"work_folder", encode(journal.work_folder)},
                         {"amended", amended},        {"written", written},
                         {"outputs", outputs},        {"folders", folders}};
    if (journal.archive_part) {
        document["archive_part"] = encode(*journal.archive_part);
    }
    return QJsonDocument(document).toJson(QJsonDocument::Compact);
}

Journal parse(const std::string& bytes) {
    QJsonParseError parse_error;
    const QJsonDocument document =
        QJsonDocument::fromJson(QByteArray::fromStdString(bytes), &parse_error);
    if (!document.isObject()) {
        throw host::Error(parse_error.errorString().toStdString());
    }
    const QJsonObject root = document.object();
    if (root[kind_key].toInt() != journal_version) {
        throw host::Error("not a journal this version of the tool writes");
    }
    Journal journal;
    journal.work_folder = decode_path(root["work_folder"]);
    for (const QJsonValue& value : root["amended"].toArray()) {
        const QJsonObject entry = value.toObject();
        // The braces fill the members by position, so this order must follow the declaration of
        // JournalAmended.
        journal.amended.push_back({decode_path(entry["path"]), decode(entry["added"]),
                                   decode_size(entry["size"]), decode_digest(entry["digest"]),
                                   static_cast<fs::perms>(entry["permissions"].toInt()),
                                   decode_time(entry["modified"])});
    }
    for (const QJsonValue& value : root["written"].toArray()) {
        const QJsonObject entry = value.toObject();
        JournalWritten file{decode_path(entry["path"]), decode_size(entry["size"]),
                            decode_digest(entry["digest"]), std::nullopt};
        if (entry.contains("aside")) {
            file.aside = decode_path(entry["aside"]);
        }
        journal.written.push_back(std::move(file));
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
        // Not read by decode_path, which would refuse it: this path is absolute.
        const fs::path part = host::from_utf8(decode(root["archive_part"]));
        // The one path outside the package folder: only ever one of the archive's own files.
        if (!archive::is_archive_part_path(part)) {
            throw host::Error("the archive's file is not one the tool writes");
        }
        journal.archive_part = part;
    }
    return journal;
}

std::string name_in(const fs::path& relative) {
    return relative.empty() ? "the package folder" : host::to_utf8(relative.generic_string());
}

const fs::path journal_name = host::from_utf8(texts::journal_file);
const fs::path temp_name = host::from_utf8(texts::journal_temp_file);

using Kind = host::EntryFacts::Kind;

std::string kind_text(const host::EntryFacts& facts) {
    switch (facts.kind) {
        case Kind::link:
            return "a link";
        case Kind::folder:
            return "a folder";
        case Kind::other:
            return "not a regular file";
        case Kind::regular:
            return "a file";
        case Kind::none:
            break;
    }
    return "nothing";
}

// The signature: HMAC-SHA-256 over the whole content before it, as a line of hex.
QByteArray signature(const QByteArray& body, const std::string& key) {
    return QMessageAuthenticationCode::hash(body, QByteArray::fromStdString(key),
                                            QCryptographicHash::Sha256)
        .toHex();
}

// The 32 bytes of SHA-256 as hex digits.
constexpr qsizetype signature_size = 64;

bool same_bytes(const QByteArray& a, const QByteArray& b) {
    // The length of a signature is fixed and no secret, so returning early here gives nothing
    // away.
    if (a.size() != b.size()) {
        return false;
    }
    // Every byte compared, so that the time taken says nothing of where they differ.
    unsigned char difference = 0;
    for (qsizetype i = 0; i < a.size(); ++i) {
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return difference == 0;
}

// The content of a journal file: its body and, when it has one, the signature line after it.
struct SignedContent {
    QByteArray body;
    QByteArray signature;
};
SignedContent split(const std::string& bytes) {
    const QByteArray all = QByteArray::fromStdString(bytes);
    // The tail is a newline, 64 digits and a newline, 66 bytes. For a body of 100 bytes the file
    // has 166: the first newline is at 166 - 66 = 100 and the signature starts at 166 - 65 = 101.
    const qsizetype tail = signature_size + 2;
    if (all.size() >= tail && all.endsWith('\n') && all[all.size() - tail] == '\n') {
        return {all.left(all.size() - tail),
                all.mid(all.size() - signature_size - 1, signature_size)};
    }
    // Without such a tail the whole content is the body and the signature is empty, which
    // read_journal takes as not verified.
    return {all, {}};
}

std::optional<std::string> user_key(bool create) {
    return host::journal_key(host::state_folder(host::current_state_facts()), create);
}

[[noreturn]] void refuse(const fs::path& folder, const fs::path& name,
                         const host::EntryFacts& facts, const std::string& found, bool may_trust) {
    const fs::path path = folder / name;
    std::string text = host::to_utf8(folder) +
                       " holds a run journal this tool did not write: " + host::to_utf8(name) +
                       " " + found + ", owned by " + host::user_name(facts.owner) +
                       ". Nothing was changed; if you trust the folder, remove " +
                       host::to_utf8(path);
    // Offered for a signature that is absent, wrong or cannot be checked. A link, another kind of
    // entry, another user's file or one too large is refused whatever the user vouches for.
    if (may_trust) {
        text += " or apply it with kpa-bundler restore --trust " + host::to_utf8(folder);
    }
    throw UntrustedJournal(text);
}

// A journal file the tool may read at all: a regular file of this user's, within the bound.
void check_journal_file(host::ConfinedFolder& package, const fs::path& name,
                        const host::EntryFacts& facts) {
    if (facts.kind == Kind::link) {
        // The target is read for the message alone; if that fails, it is shown as empty.
        std::error_code ignored;
        const fs::path target = fs::read_symlink(package.path() / name, ignored);
        refuse(package.path(), name, facts, "is a link to " + host::to_utf8(target), false);
    }
    if (facts.kind != Kind::regular) {
        refuse(package.path(), name, facts, "is " + kind_text(facts) + ", not a regular file",
               false);
    }
    if (!host::is_current_user(facts.owner)) {
        refuse(package.path(), name, facts, "belongs to another user", false);
    }
    // Checked before the file is read, so that a huge one is not loaded into memory. The shift by
    // 20 turns bytes into MiB.
    if (facts.size > journal_size_limit) {
        refuse(package.path(), name, facts,
               "is larger than " + std::to_string(journal_size_limit >> 20) + " MiB", false);
    }
}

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
            // Not a failure: the place is reported, and the journal may still be deleted at the
            // end. This handler has to come before the general one.
            left_alone_.push_back(item + ": " + error.what() + ", left alone");
        } catch (const std::exception& error) {
            // Gathered instead of thrown, so that the remaining steps still run;
            // restore_from_journal throws them together and keeps the journal.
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
    Restorer(host::ConfinedFolder& package, RestoreResult& result)
        : package_(package), result_(result) {
        // touch_journal renews the journal's time during a run, so it is the last moment the run
        // is known to have been alive. It is read once, before the restore changes anything. When
        // no journal stands under its final name, the present time is used, and outputs made up to
        // now count as the run's.
        const host::EntryFacts journal = package_.facts(journal_name);
        journal_time_ =
            journal.kind == Kind::regular ? journal.modified : fs::file_time_type::clock::now();
    }

    // A fixed name, so that what an earlier attempt left can be found again: lib/a.py gives
    // lib/.a.py with the suffix added.
    static fs::path temp_beside(const fs::path& path) {
        return path.parent_path() / host::from_utf8("." + host::to_utf8(path.filename()) +
                                                    std::string(texts::replace_suffix));
    }

    // What a restore or amend killed halfway left beside the file.
    void remove_stray_temp(const fs::path& path) {
        const host::EntryFacts facts = package_.facts(temp_beside(path));
        // Another kind of entry, or another user's file, that happens to have this name is not
        // touched.
        if (facts.kind == Kind::regular && host::is_current_user(facts.owner)) {
            package_.remove_file(temp_beside(path));
        }
    }

    bool set_time(const fs::path& relative, fs::file_time_type modified) {
        // False when the time is right already, so that a repeated restore does not report it as
        // put back.
        if (package_.facts(relative).modified == modified) {
            return false;
        }
        package_.set_modified(relative, modified);
        return true;
    }

    // __init__.py: put back when it is still as the run left it; after the user's edit, only the
    // import line goes, where it is still the first line exactly.
    bool amended(const JournalAmended& file) {
        // First of all, so that the name is free when replace needs it below.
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
        // The recorded size and digest are those of the file without the added line. With 200
        // bytes recorded and 30 added, an untouched file has 200 or 230; any other size means an
        // edit, found without reading the file. restore_from_journal catches this and calls
        // edited.
        if (facts.size != file.size && facts.size != file.size + file.added.size()) {
            throw EditedSince{};
        }
        const std::string content = package_.read(file.path, facts.size);
        // What follows the added line, or nothing when the file does not begin with it. Of 230
        // bytes, 30 of them added, 200 remain to be compared with the recorded digest.
        const std::string_view rest = std::string_view(content).substr(
            content.starts_with(file.added) ? file.added.size() : content.size());
        bool changed = false;
        // Size before digest, so that a digest is computed just for content that can match.
        if (content.size() == file.size && digest_of(content) == file.digest) {
            // The line never went in, or is out already.
        } else if (content.starts_with(file.added) && rest.size() == file.size &&
                   digest_of(rest) == file.digest) {
            package_.replace(file.path, temp_beside(file.path), rest, facts);
            changed = true;
        } else {
            throw EditedSince{};
        }
        // Asked anew, since the replacement above may have changed the permissions.
        if (package_.facts(file.path).permissions != file.permissions) {
            package_.set_permissions(file.path, file.permissions);
            changed = true;
        }
        // set_time stands first on purpose: after `changed ||` it would be skipped for a file just
        // replaced, which is when the time most needs putting back. It also comes after the other
        // changes, since replacing the file gives it a new time.
        return set_time(file.path, file.modified) || changed;
    }

    // The same file after the user edited it since the run: read whole, as the run did.
    void edited(const JournalAmended& file) {
        const host::EntryFacts facts = package_.facts(file.path);
        // No bound from the journal fits here, as the edit may have made the file any size.
        const std::string content =
            package_.read(file.path, std::numeric_limits<std::uintmax_t>::max());
        std::size_t line_end = content.find('\n');
        // Without a newline there is no complete first line, and the test of line_end below keeps
        // the file as it is.
        const std::string_view first =
            std::string_view(content).substr(0, line_end == std::string::npos ? 0 : line_end);
        // An editor may have turned the line ends into CRLF; the carriage return is left out of
        // the comparison so that the import line is still recognised.
        const std::string_view line =
            first.ends_with('\r') ? first.substr(0, first.size() - 1) : first;
        if (line_end == std::string::npos || line != manifest::import_line) {
            result_.left_alone.push_back(name_in(file.path) +
                                         ": edited since the run, kept as it is");
            return;
        }
        // Cuts up to and including the newline, so a carriage return goes with it. The recorded
        // time and permissions are not put back, since they belong to the file before the edit.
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
        // The size is compared first, so a file of another size is kept without being read. Same
        // size and digest mean that these are the run's own bytes, which may be deleted.
        if (facts.kind == Kind::regular && facts.size == file.size &&
            digest_of(package_.read(file.path, file.size)) == file.digest) {
            package_.remove_file(file.path);
            done = name_in(file.path) + " (removed)";
            free = true;
        } else if (!free) {
            result_.left_alone.push_back(name_in(file.path) + ": written since the run, kept");
        }
        // Either the run set nothing aside, or the file set aside is no longer there, for instance
        // because an earlier restore moved it back.
        if (!file.aside || package_.facts(*file.aside).kind == Kind::none) {
            return done;
        }
        // The place is taken by a file that is not the run's. Moving the package's own file over
        // it would destroy that one, so both stay and the user is told where the second waits.
        if (!free) {
            result_.left_alone.push_back("the package's own " + name_in(file.path) + " waits in " +
                                         name_in(*file.aside));
            return done;
        }
        package_.rename(*file.aside, file.path);
        // The bare name, without "(removed)", tells that the package's own file is back, even if
        // the run's was deleted on the way.
        return name_in(file.path);
    }

    // Whether the entry at a compiler's output is the run's: no newer than the run's last sign of
    // life.
    bool made_by_run(const host::EntryFacts& facts) const {
        // The margin covers output finished after the last touch of the journal: a file stamped
        // later than that, but within the margin, still counts as the run's.
        return facts.modified <= journal_time_ + later_work_margin;
    }

    bool output(const JournalOutput& output) {
        const host::EntryFacts facts = package_.facts(output.path);
        const bool run_made = facts.kind == Kind::regular && made_by_run(facts);
        if (output.aside) {
            // Nothing set aside means that the move never happened or is undone already. What
            // stands at the output's path may then be the package's own file, so it is not
            // touched.
            if (package_.facts(*output.aside).kind == Kind::none) {
                return false;
            }
            // An empty place or the run's own output gives way to the package's file; anything
            // else stays, and the user is told where the package's file waits.
            if (facts.kind != Kind::none && !run_made) {
                result_.left_alone.push_back(
                    name_in(output.path) +
                    ": made since the run, kept; the package's own one waits in " +
                    name_in(*output.aside));
                return false;
            }
            package_.rename(*output.aside, output.path);
            return true;
        }
        // Nothing to delete. A folder here is passed over without a report, unlike the links and
        // other entries named below.
        if (facts.kind == Kind::none || facts.kind == Kind::folder) {
            return false;
        }
        if (facts.kind != Kind::regular) {
            result_.left_alone.push_back(not_as_left(output.path, facts));
            return false;
        }
        // Newer than the run can account for, so it is taken as made by the user and kept.
        if (!run_made) {
            result_.left_alone.push_back(name_in(output.path) + ": made since the run, kept");
            return false;
        }
        package_.remove_file(output.path);
        return true;
    }

    bool work_folder(const fs::path& relative) {
        const host::EntryFacts facts = package_.facts(relative);
        if (facts.kind == Kind::none) {
            return false;
        }
        // A link in place of the folder is named and left, so the tree it leads to is not deleted.
        if (facts.kind != Kind::folder) {
            result_.left_alone.push_back(not_as_left(relative, facts));
            return false;
        }
        package_.remove_tree(relative);
        return true;
    }

private:
    host::ConfinedFolder& package_;
    RestoreResult& result_;
    fs::file_time_type journal_time_;
};

// What a run killed while it wrote the archive leaves beside the save path: deleted only when it
// is a regular file of this user at exactly the recorded place, reached from the root without
// following a link. Whatever else stands there now is not the tool's.
bool remove_archive_part(const fs::path& part, std::vector<std::string>& left_alone) {
    // This file lies outside the package folder, so the handle starts at the root of the file
    // system: /home/ann/out is opened as / and then looked up as home/ann/out.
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
    // Puts the deletion on the disk before the journal, the one record of this path, can be
    // deleted.
    root.sync(relative.parent_path());
    return true;
}

// The bytes of a signed journal.
QByteArray signed_content(const Journal& journal) {
    // Writing a journal is what makes the key when the user has none yet; reading one does not.
    const std::optional<std::string> key = user_key(true);
    QByteArray content = serialise(journal);
    // Covers the body alone. The newlines around the signature are not signed, and split takes
    // them off again before the check.
    const QByteArray mac = signature(content, *key);
    content += '\n';
    content += mac;
    content += '\n';
    return content;
}

}  // namespace

// Gives lower-case hex, the form that decode_digest accepts and that the restore compares as text.
std::string digest_of(std::string_view bytes) {
    return QCryptographicHash::hash(
               QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())),
               QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
}

// Restorer judges outputs by the time set here: the longer ago the last touch, the more of the
// run's own late output is taken for the user's.
void touch_journal(const fs::path& folder) noexcept {
    try {
        host::ConfinedFolder(folder, false).touch(journal_name);
    } catch (...) {
        // A sign of life missed: at worst an output is taken for the user's and kept.
    }
}

void write_journal(const fs::path& folder, const Journal& journal) {
    // Before anything in the folder changes: a key that cannot be kept stops the run here.
    const QByteArray content = signed_content(journal);
    const fs::path path = journal_path(folder);
    // read_journal refuses files over the same bound, so a larger journal could not be used to
    // restore. Checked before the folder is opened, so nothing has been written yet.
    if (static_cast<std::uintmax_t>(content.size()) > journal_size_limit) {
        throw host::Error("Cannot write the run journal " + host::to_utf8(path) +
                          ": what it must keep of the package's files is larger than " +
                          std::to_string(journal_size_limit >> 20) + " MiB");
    }
    host::ConfinedFolder package(folder, false);
    // Taken before the first write, because creating the temporary file already changes the
    // folder's time.
    const host::EntryFacts before = package.facts({});
    const bool first = package.facts(journal_name).kind == Kind::none;
    // True while the temporary name is on the disk by this call's doing. The rename takes that
    // name away, so a sync that fails afterwards must not lead to removing it.
    bool created = false;
    try {
        package.write_new(temp_name, std::string_view(content.constData(), content.size()),
                          fs::perms::owner_read | fs::perms::owner_write, true);
        created = true;
        package.rename(temp_name, journal_name);
        created = false;
        package.sync();
    } catch (const host::FolderError& error) {
        // An error during the cleaning up is dropped, so that the caller hears the first cause.
        // The folder's time is put back only if there was no journal before and there is none now;
        // once the rename went through, the journal stays and so does the new time.
        try {
            if (created) {
                package.remove_file(temp_name);
            }
            // Nothing of the run stays behind, not even the folder's new time.
            if (first && package.facts(journal_name).kind == Kind::none) {
                package.set_modified({}, before.modified);
            }
        } catch (const host::Error&) {
        }
        throw host::Error("Cannot write the run journal " + host::to_utf8(path) + ": " +
                          error.reason());
    }
}

std::optional<Journal> read_journal(const fs::path& folder, JournalTrust trust) {
    host::ConfinedFolder package(folder, false);
    // The final name comes first. The temporary one matters when there is no journal: if its
    // signature holds, the run was stopped between writing and renaming, and the file is a whole
    // journal.
    for (const fs::path& name : {journal_name, temp_name}) {
        const host::EntryFacts facts = package.facts(name);
        if (facts.kind == Kind::none) {
            continue;
        }
        check_journal_file(package, name, facts);
        const fs::path path = folder / name;
        const SignedContent content = split(package.read(name, journal_size_limit));
        // No key is made just to check: a new one could not match a signature made earlier.
        const std::optional<std::string> key = user_key(false);
        const bool verified = key && !content.signature.isEmpty() &&
                              same_bytes(signature(content.body, *key), content.signature);
        if (name == temp_name && !verified) {
            // Cut short before it was whole: its run had not begun to change anything.
            package.remove_file(name);
            return std::nullopt;
        }
        // Trust lifts this test and no other; the checks of kind, owner and size above have been
        // made in either mode.
        if (!verified && trust == JournalTrust::signed_only) {
            refuse(folder, name, facts,
                   key ? "does not carry this user's signature"
                       : "cannot be checked: this user has no key to check it with",
                   true);
        }
        try {
            return parse(content.body.toStdString());
        } catch (const host::Error& error) {
            // Thrown for content that was verified or vouched for but does not parse, such as a
            // journal of another version. The file stays where it is.
            throw host::Error("The run journal " + host::to_utf8(path) +
                              " of an interrupted run cannot be read: " + error.what());
        }
    }
    return std::nullopt;
}

// Tries all the entries even if some fail. The order matters: the folders' times come after the
// entries in them, and the journal goes once the rest is on the disk.
RestoreResult restore_from_journal(const fs::path& folder, const Journal& journal) {
    RestoreResult result;
    host::ConfinedFolder package(folder, false);
    Restorer restorer(package, result);
    std::vector<fs::path> to_sync;
    Steps steps(result.left_alone);
    if (!journal.work_folder.empty()) {
        steps.attempt(name_in(journal.work_folder), [&] {
            if (restorer.work_folder(journal.work_folder)) {
                result.put_back.push_back(name_in(journal.work_folder) + " (removed)");
            }
        });
    }
    if (journal.archive_part) {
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
                // A file moved back is synced by its own name. For a mere removal there is no file
                // left to sync.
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
            // EditedSince is not a std::exception, so attempt would not catch it; it has to be
            // dealt with inside the step. An error thrown by edited still reaches attempt.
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
    // After every entry has been put back, since each of those changes its folder's time.
    std::vector<std::string> folder_times;
    for (const JournalFolder& entry : journal.folders) {
        steps.attempt(name_in(entry.path), [&] {
            const host::EntryFacts facts = package.facts(entry.path);
            // A folder that is gone has no time to put back and is passed over; another kind of
            // entry in its place is reported.
            if (facts.kind != Kind::folder) {
                if (facts.kind != Kind::none) {
                    result.left_alone.push_back(not_as_left(entry.path, facts));
                }
                return;
            }
            if (restorer.set_time(entry.path, entry.modified)) {
                folder_times.push_back(name_in(entry.path));
            }
            // Synced even when its time was right already, as entries inside it may have been
            // moved or removed.
            to_sync.push_back(entry.path);
        });
    }
    // One item for all the folders, such as "the modification time of the package folder, lib",
    // instead of an item for each.
    if (!folder_times.empty()) {
        std::string text = "the modification time of ";
        for (std::size_t i = 0; i < folder_times.size(); ++i) {
            text += (i == 0 ? "" : ", ") + folder_times[i];
        }
        result.put_back.push_back(text);
    }
    for (const fs::path& path : to_sync) {
        // Run as steps too, so a sync that fails counts as a failure and the journal is kept.
        steps.attempt(name_in(path), [&] { package.sync(path); });
    }
    // Leaves before the journal is deleted, so the restore can be run again. Places left alone are
    // no failure and do not stop the deletion.
    if (!steps.failures().empty()) {
        throw host::Error(steps.failures());
    }

    // Only now: until the restore is on the disk, the journal must survive a power cut.
    for (const fs::path& name : {journal_name, temp_name}) {
        if (package.facts(name).kind != Kind::none) {
            package.remove_file(name);
        }
    }
    package.sync();
    // Removing the journal changed the package folder's time once more.
    for (const JournalFolder& entry : journal.folders) {
        // The empty path is the package folder itself, the one folder whose time the removal
        // changed; the times of the folders below it still stand.
        if (entry.path.empty()) {
            restorer.set_time({}, entry.modified);
            package.sync();
        }
    }
    return result;
}

// Follows the order of restore_from_journal. It reads nothing from the disk, so it tells what the
// journal asks for, not what a restore will find or leave alone.
std::string describe_journal(const Journal& journal) {
    std::vector<std::string> steps;
    if (!journal.work_folder.empty()) {
        steps.push_back("remove the folder " + name_in(journal.work_folder));
    }
    if (journal.archive_part) {
        steps.push_back("delete the unfinished archive " + host::to_utf8(*journal.archive_part));
    }
    for (const JournalOutput& output : journal.outputs) {
        steps.push_back(output.aside
                            ? "move " + name_in(*output.aside) + " back to " + name_in(output.path)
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
        // Joins the steps as in "remove the folder a; delete b".
        text += (text.empty() ? "" : "; ") + step;
    }
    return text.empty() ? "nothing" : text;
}

std::string RecoveryReport::summary() const {
    if (!had_journal) {
        return "nothing to do";
    }
    std::string text;
    for (const std::string& item : put_back) {
        text += (text.empty() ? "" : ", ") + item;
    }
    // Without items `text` is still empty here, so the sentence about no changes replaces it. With
    // a and b put back and c left alone the result is "put back a, b; not as the run left it, so
    // kept as it is: c".
    text = put_back.empty() ? "the interrupted run had changed nothing" : "put back " + text;
    if (!left_alone.empty()) {
        text += "; not as the run left it, so kept as it is: ";
        for (std::size_t i = 0; i < left_alone.size(); ++i) {
            text += (i == 0 ? "" : "; ") + left_alone[i];
        }
    }
    return text;
}

namespace {

RecoveryReport recover(const fs::path& folder, JournalTrust trust,
                       const std::function<void(const std::string&)>& announce) {
    std::optional<Journal> journal;
    try {
        // Read under the strict rule first, even when the caller trusts the folder: a journal with
        // a good signature is then applied without being announced.
        journal = read_journal(folder);
    } catch (const UntrustedJournal&) {
        if (trust == JournalTrust::signed_only) {
            throw;
        }
        // The user vouches for it: still only a regular file of theirs, read through the
        // folder's own handle, and applied under the same confinement.
        journal = read_journal(folder, trust);
        // Announced before the restore starts, while the folder is still as the run left it. An
        // empty function is skipped.
        if (journal && announce) {
            announce(describe_journal(*journal));
        }
    }
    // No journal gives a default report, which differs from a journal that had nothing to put
    // back.
    if (!journal) {
        return {};
    }
    RestoreResult result = restore_from_journal(folder, *journal);
    return {true, std::move(result.put_back), std::move(result.left_alone)};
}

}  // namespace

// Accepts signed journals alone and takes no lock of its own, unlike lock_and_recover_folder.
RecoveryReport recover_folder(const fs::path& folder) {
    return recover(folder, JournalTrust::signed_only, {});
}

RecoveryReport lock_and_recover_folder(const fs::path& folder, JournalTrust trust,
                                       const std::function<void(const std::string&)>& announce) {
    std::error_code ignored;
    if (!fs::is_directory(folder, ignored)) {
        throw host::Error("Cannot restore " + host::to_utf8(folder) + ": not a folder");
    }
    // A named local, so that the lock object lives until recover has returned.
    const host::FolderLock lock(folder);
    // Told apart from the next case: here another holder has the lock, there it could not be taken
    // at all, and the lock says why.
    if (lock.held_elsewhere()) {
        throw host::Error(std::string(texts::folder_busy));
    }
    if (!lock.held()) {
        throw host::Error(lock.failure());
    }
    return recover(folder, trust, announce);
}

// Either name counts, since a temporary file may be a whole journal or a remnant that read_journal
// clears away. Looks at the names alone, not at owner or signature.
bool holds_journal(const fs::path& folder) {
    return host::entry_exists(journal_path(folder)) || host::entry_exists(temp_path(folder));
}

}  // namespace kpa::journal
