/*
 * Picks the per-user folder for the tool's state from facts about the host, and reads or makes the
 * signing key in it. state_folder computes a place without touching the disk. journal_key takes
 * that place, makes the folders when asked, then checks kind, owner and permissions through folder
 * handles before it returns the key's bytes. Refusals of a folder or key go through cannot_keep,
 * which gives them one wording; errors from the handles are caught and put into the same words.
 */
#include "host/user_state.h"

#include <QRandomGenerator>
#include <array>
#include <cstdint>
#include <cstdio>
#include <system_error>
#include <vector>

#include "host/confined_folder.h"
#include "host/error.h"
#include "host/paths.h"

namespace kpa::host {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view tool_folder = "kpa-bundler";
constexpr std::string_view key_name = "journal-key";
constexpr std::size_t key_size = 32;

// The folder is judged by its write bits: 0755 passes, 0775 does not. The key file is judged by
// every group and other bit, so even 0640 is refused.
constexpr fs::perms others_may_write = fs::perms::group_write | fs::perms::others_write;
constexpr fs::perms others_may_use = fs::perms::group_all | fs::perms::others_all;

// The refusals this file makes itself, passed on as they are.
class KeyError : public Error {
public:
    using Error::Error;
};

[[noreturn]] void cannot_keep(const fs::path& where, const std::string& why) {
    throw KeyError("Cannot keep the key that signs run journals in " + to_utf8(where) + ": " + why +
                   "; nothing was changed");
}

// The folders up to `folder` that are missing, made with mode 0700 as the XDG rules ask.
void make_folders(const fs::path& folder, const fs::path& key_folder) {
    std::vector<fs::path> missing;
    // Climbs from the deepest folder, so the list runs child first. It stops at the first ancestor
    // that exists, or at the root, which is its own parent. With just /home/ann present,
    // /home/ann/.local/state gives state, then .local.
    for (fs::path path = folder; !path.empty() && !entry_exists(path); path = path.parent_path()) {
        missing.push_back(path);
        if (path == path.parent_path()) {
            break;
        }
    }
    // Reversed, since a parent must exist before its child can be created.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        std::error_code error;
        // False without an error means that the folder exists by now, perhaps made by another run;
        // its permissions are then left as they are.
        if (fs::create_directory(*it, error)) {
            fs::permissions(*it, fs::perms::owner_all, error);
        }
        if (error) {
            cannot_keep(key_folder, "cannot create " + to_utf8(*it) + ": " + error.message());
        }
    }
}

// What the entry at a place is, when it is not what the key needs there: a link, or another kind
// of entry; else whose it is and who may use it.
std::string what_it_is(const EntryFacts& facts, EntryFacts::Kind wanted) {
    if (facts.kind == EntryFacts::Kind::link) {
        return "a link";
    }
    if (facts.kind != wanted) {
        switch (facts.kind) {
            case EntryFacts::Kind::regular:
                return "a file";
            case EntryFacts::Kind::folder:
                return "a folder";
            default:
                return "neither a file nor a folder";
        }
    }
    // Four octal digits and the terminator, such as 0644; the mask keeps the set-id and sticky
    // bits, which are the first digit.
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o",
                  static_cast<unsigned>(facts.permissions & fs::perms::mask));
    return "owned by " + user_name(facts.owner) + ", mode " + mode;
}

std::string random_key() {
    // 32 / 4 = 8 words. The length is given to the string explicitly, because a random key may
    // hold zero bytes.
    std::array<std::uint32_t, key_size / 4> words{};
    QRandomGenerator::system()->fillRange(words.data(), words.size());
    return std::string(reinterpret_cast<const char*>(words.data()), key_size);
}

std::string hex_suffix() {
    const std::uint64_t value = QRandomGenerator::system()->generate64();
    // Sixteen digits, padded with zeros, and the terminator.
    char text[17];
    std::snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(value));
    return text;
}

}  // namespace

StatePlace state_folder(const StateFacts& facts) {
    const fs::path name = from_utf8(tool_folder);
    switch (facts.host) {
        case StateHost::windows:
            // An empty path is not absolute, so an unknown folder ends in the refusal too.
            if (facts.app_data.is_absolute()) {
                return {facts.app_data / name, to_utf8(facts.app_data / name)};
            }
            return {std::nullopt, "the local application data folder, which this account lacks"};
        case StateHost::macos:
            if (facts.account_home.is_absolute()) {
                const fs::path folder =
                    facts.account_home / "Library" / "Application Support" / name;
                return {folder, to_utf8(folder)};
            }
            return {std::nullopt, "the home folder of this account, which it lacks"};
        case StateHost::xdg:
            break;
    }
    // The XDG rules: a relative XDG_STATE_HOME is to be ignored.
    const fs::path xdg = from_utf8(facts.xdg_state_home);
    if (!facts.xdg_state_home.empty() && xdg.is_absolute()) {
        return {xdg / name, to_utf8(xdg / name) + " (XDG_STATE_HOME)"};
    }
    if (facts.account_home.is_absolute()) {
        const fs::path folder = facts.account_home / ".local" / "state" / name;
        return {folder, to_utf8(folder)};
    }
    return {std::nullopt,
            "XDG_STATE_HOME, which is not set to an absolute path, and the home folder that the "
            "password database gives for this user, which has none"};
}

// A missing folder or key gives none without `create`; a folder or key that fails the checks
// throws either way.
std::optional<std::string> journal_key(const StatePlace& place, bool create) {
    if (!place.folder) {
        throw Error("Cannot keep the key that signs run journals: the tool looked in " +
                    place.looked + "; nothing was changed");
    }
    const fs::path folder = *place.folder;
    const fs::path key_path = folder / from_utf8(key_name);
    if (create) {
        // The parents alone are made here; the key's folder itself is made below, through the
        // handle of its parent.
        make_folders(folder.parent_path(), folder);
    } else if (!entry_exists(folder)) {
        return std::nullopt;
    }
    try {
        ConfinedFolder parent(folder.parent_path());
        const fs::path name = folder.filename();
        if (create) {
            parent.make_folder(name, fs::perms::owner_all);
        }
        const EntryFacts own = parent.facts(name);
        if (own.kind == EntryFacts::Kind::none) {
            return std::nullopt;
        }
        if (own.kind != EntryFacts::Kind::folder || !is_current_user(own.owner) ||
            (own.permissions & others_may_write) != fs::perms::none) {
            cannot_keep(folder, "it is not a folder of this user's that only they may write to (" +
                                    what_it_is(own, EntryFacts::Kind::folder) + ")");
        }
        ConfinedFolder keys(folder, false);
        // The folder was opened by path after its facts were checked, and the name could have come
        // to mean another one in between. Equal inode and device show that the folder opened is
        // the folder checked.
        if (const EntryFacts opened = keys.facts({});
            opened.inode != own.inode || opened.device != own.device) {
            cannot_keep(folder, "it changed while the tool opened it");
        }
        const fs::path key_file = from_utf8(key_name);
        EntryFacts facts = keys.facts(key_file);
        if (facts.kind == EntryFacts::Kind::none) {
            if (!create) {
                return std::nullopt;
            }
            // The key goes in under a random name first, so that the key's own name does not stand
            // for a half-written file.
            const fs::path temp = from_utf8(std::string(key_name) + "." + hex_suffix());
            keys.write_new(temp, random_key(), fs::perms::owner_read | fs::perms::owner_write,
                           true);
            // Another first run may have put its key in place meanwhile: then both use that one.
            keys.link_new(temp, key_file);
            keys.remove_file(temp);
            keys.sync();
            // Taken anew, since the key now in place may be another run's; it must pass the same
            // checks.
            facts = keys.facts(key_file);
        }
        if (facts.kind != EntryFacts::Kind::regular || !is_current_user(facts.owner) ||
            (facts.permissions & others_may_use) != fs::perms::none || facts.size != key_size) {
            cannot_keep(folder, to_utf8(key_path) +
                                    " is not a key of this user's that only they may read (" +
                                    what_it_is(facts, EntryFacts::Kind::regular) + "); remove it");
        }
        return keys.read(key_file, key_size);
    } catch (const KeyError&) {
        // Must stand before the handler for Error, its base class, or the finished message would
        // be wrapped a second time.
        throw;
    } catch (const Error& error) {
        cannot_keep(folder, error.what());
    }
}

}  // namespace kpa::host
