#include "journal/journal_trust.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QMessageAuthenticationCode>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "host/confined_folder.h"
#include "host/error.h"
#include "host/paths.h"
#include "host/user_state.h"
#include "journal/journal_files.h"
#include "journal/journal_format.h"

// Signing with this user's key, and what the tool trusts to read: writing and reading the journal.
namespace kpa::journal {

namespace fs = std::filesystem;

namespace {

// The signature: HMAC-SHA-256 over the whole content before it, as a line of hex.
QByteArray signature(const QByteArray& body, const std::string& key) {
    return QMessageAuthenticationCode::hash(body, QByteArray::fromStdString(key),
                                            QCryptographicHash::Sha256)
        .toHex();
}

constexpr qsizetype signature_size = 64;

bool same_bytes(const QByteArray& a, const QByteArray& b) {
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
    const qsizetype tail = signature_size + 2;
    if (all.size() >= tail && all.endsWith('\n') && all[all.size() - tail] == '\n') {
        return {all.left(all.size() - tail),
                all.mid(all.size() - signature_size - 1, signature_size)};
    }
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
    if (may_trust) {
        text += " or apply it with kpa-bundler restore --trust " + host::to_utf8(folder);
    }
    throw UntrustedJournal(text);
}

// A journal file the tool may read at all: a regular file of this user's, within the bound.
void check_journal_file(host::ConfinedFolder& package, const fs::path& name,
                        const host::EntryFacts& facts) {
    if (facts.kind == Kind::link) {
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
    if (facts.size > journal_size_limit) {
        refuse(package.path(), name, facts,
               "is larger than " + std::to_string(journal_size_limit >> 20) + " MiB", false);
    }
}

// The bytes of a signed journal.
QByteArray signed_content(const Journal& journal) {
    const std::optional<std::string> key = user_key(true);
    QByteArray content = serialise_journal(journal);
    const QByteArray mac = signature(content, *key);
    content += '\n';
    content += mac;
    content += '\n';
    return content;
}

}  // namespace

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
    if (static_cast<std::uintmax_t>(content.size()) > journal_size_limit) {
        throw host::Error("Cannot write the run journal " + host::to_utf8(path) +
                          ": what it must keep of the package's files is larger than " +
                          std::to_string(journal_size_limit >> 20) + " MiB");
    }
    host::ConfinedFolder package(folder, false);
    const host::EntryFacts before = package.facts({});
    const bool first = package.facts(journal_name).kind == Kind::none;
    bool created = false;
    try {
        package.write_new(temp_name, std::string_view(content.constData(), content.size()),
                          fs::perms::owner_read | fs::perms::owner_write, true);
        created = true;
        package.rename(temp_name, journal_name);
        created = false;
        package.sync();
    } catch (const host::FolderError& error) {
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
    for (const fs::path& name : {journal_name, temp_name}) {
        const host::EntryFacts facts = package.facts(name);
        if (facts.kind == Kind::none) {
            continue;
        }
        check_journal_file(package, name, facts);
        const fs::path path = folder / name;
        const SignedContent content = split(package.read(name, journal_size_limit));
        const std::optional<std::string> key = user_key(false);
        const bool verified = key && !content.signature.isEmpty() &&
                              same_bytes(signature(content.body, *key), content.signature);
        if (name == temp_name && !verified) {
            // Cut short before it was whole: its run had not begun to change anything.
            package.remove_file(name);
            return std::nullopt;
        }
        if (!verified && trust == JournalTrust::signed_only) {
            refuse(folder, name, facts,
                   key ? "does not carry this user's signature"
                       : "cannot be checked: this user has no key to check it with",
                   true);
        }
        try {
            return parse_journal(content.body.toStdString());
        } catch (const host::Error& error) {
            throw host::Error("The run journal " + host::to_utf8(path) +
                              " of an interrupted run cannot be read: " + error.what());
        }
    }
    return std::nullopt;
}

}  // namespace kpa::journal
