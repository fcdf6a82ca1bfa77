/*
 * Converts a Journal to compact JSON and back. Paths and the added text travel as Base64, because
 * JSON strings hold Unicode text and these must come back byte for byte; sizes and times travel as
 * decimal strings, because a number read as a double loses whole numbers above 2^53. Parsing
 * checks the version before any other field, and a decoder that refuses its value throws
 * host::Error, so no partly filled Journal is returned. The writer and the parser spell the same
 * keys separately: change one and the other must follow.
 */
#include "journal/journal_format.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include "archive/archive.h"
#include "host/error.h"
#include "host/paths.h"

namespace kpa::journal {

namespace fs = std::filesystem;

namespace {

// 2: signed, and read through the folder's own handle. 3: what the run leaves, by digest, in
// place of the package's own bytes.
constexpr int journal_version = 3;
// Its presence marks the document as a journal and its value is the format version, so
// parse_journal checks both with one lookup.
const QString kind_key = "kpa-bundler-journal";

// Base64 is plain ASCII, so Latin-1 carries it without loss: "a.py" becomes "YS5weQ==".
QString encode_bytes(std::string_view bytes) {
    return QString::fromLatin1(
        QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())).toBase64());
}
std::string decode(const QJsonValue& value) {
    // An empty string passes and gives empty bytes, which is how the package folder's own path is
    // stored; an absent key is refused.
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
        // Whole components are compared, so "lib/../x.py" is refused even though it would end up
        // inside, while a file called "..x" passes. The empty path has no components and passes
        // too.
        if (part == ".." || path.is_absolute() || path.has_root_name()) {
            throw host::Error("a path leaves the package folder");
        }
    }
    return path;
}

// Counts the file clock's own ticks from its own epoch, so the number only suits a reader with the
// same clock. It is signed because that epoch may lie ahead: libstdc++ puts it in 2174, which
// makes today's times negative.
QString encode_time(fs::file_time_type time) {
    return QString::number(static_cast<qlonglong>(time.time_since_epoch().count()));
}
fs::file_time_type decode_time(const QJsonValue& value) {
    bool ok = false;
    const qlonglong count = value.toString().toLongLong(&ok);
    // An absent or non-string value reads as an empty string, which fails the conversion; a stored
    // "0" is valid and stays distinct from a missing time.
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
    // SHA-256 is 32 bytes, hence 64 hex digits. Upper case is refused because digest_of writes
    // lower case. The length test is needed as well: an empty string holds no wrong character.
    if (digest.size() != 64 || digest.find_first_not_of("0123456789abcdef") != std::string::npos) {
        throw host::Error("a digest is missing");
    }
    return digest;
}

}  // namespace

QByteArray serialise_journal(const Journal& journal) {
    QJsonArray amended;
    for (const JournalAmended& file : journal.amended) {
        // Permission bits are small enough for a plain JSON number: octal 0644 is written as 420.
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
        // No aside is shown by leaving the key out, not by an empty value, which would decode to
        // the package folder's path; parse_journal tests for the key.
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
    // "work_folder": the key journals already written carry.
    QJsonObject document{{kind_key, journal_version}, {"work_folder", encode(journal.temp_folder)},
                         {"amended", amended},        {"written", written},
                         {"outputs", outputs},        {"folders", folders}};
    if (journal.archive_part) {
        document["archive_part"] = encode(*journal.archive_part);
    }
    return QJsonDocument(document).toJson(QJsonDocument::Compact);
}

Journal parse_journal(const std::string& bytes) {
    QJsonParseError parse_error;
    const QJsonDocument document =
        QJsonDocument::fromJson(QByteArray::fromStdString(bytes), &parse_error);
    if (!document.isObject()) {
        throw host::Error(parse_error.errorString().toStdString());
    }
    const QJsonObject root = document.object();
    // An absent key gives 0, so JSON of another kind is refused here just as a version 2 journal
    // is.
    if (root[kind_key].toInt() != journal_version) {
        throw host::Error("not a journal this version of the tool writes");
    }
    Journal journal;
    journal.temp_folder = decode_path(root["work_folder"]);
    // An absent list reads as empty. An element that is not an object becomes an empty one, and
    // its missing path then throws.
    for (const QJsonValue& value : root["amended"].toArray()) {
        const QJsonObject entry = value.toObject();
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
        // Uses decode, not decode_path, which would throw on an absolute path; the check below
        // takes its place.
        const fs::path part = host::from_utf8(decode(root["archive_part"]));
        // The one path outside the package folder: only ever one of the archive's own files.
        if (!archive::is_archive_part_path(part)) {
            throw host::Error("the archive's file is not one the tool writes");
        }
        journal.archive_part = part;
    }
    return journal;
}

// The length is passed along, so zero bytes in the content are hashed too; the result has the form
// decode_digest accepts.
std::string digest_of(std::string_view bytes) {
    return QCryptographicHash::hash(
               QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())),
               QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
}

}  // namespace kpa::journal
