#pragma once

#include <filesystem>
#include <optional>
#include <string>

// The tool's per-user state, kept outside any package folder: the key that signs the run journals.
// Where it lies follows the host's own rules, decided by a pure function of the host's facts so
// that one machine's tests can drive every host's row.
namespace kpa::host {

enum class StateHost { xdg, macos, windows };

struct StateFacts {
    StateHost host = StateHost::xdg;
    // The environment's XDG_STATE_HOME; empty when unset.
    std::string xdg_state_home;
    // The effective user's home folder as the password database gives it (never $HOME, which the
    // caller may have set to anything); empty when there is none.
    std::filesystem::path account_home;
    // Windows: the user's local application data folder; empty when unknown.
    std::filesystem::path app_data;
};

// This process's facts.
StateFacts current_state_facts();

// The tool's state folder, or none; `looked` says where the tool looked (for a message when there
// is none, or when the folder cannot be used).
struct StatePlace {
    std::optional<std::filesystem::path> folder;
    std::string looked;
};

// XDG hosts: $XDG_STATE_HOME/kpa-bundler when that is an absolute path, else
// <home>/.local/state/kpa-bundler; macOS: <home>/Library/Application Support/kpa-bundler; Windows:
// <local application data>\kpa-bundler.
StatePlace state_folder(const StateFacts& facts);

// The secret that signs this user's run journals: 32 random bytes in the state folder's
// journal-key, a file of mode 0600 in a folder of mode 0700, both the effective user's own. With
// `create`, a missing key (and folder) is made: written under a name of its own, then given the
// key's name without replacing, so two first runs at once agree on one key. Without, none when
// there is no key. Throws Error saying where the tool looked and why it cannot keep a key there: no
// folder, one it cannot create, a folder or key another user owns or others may write to.
std::optional<std::string> journal_key(const StatePlace& place, bool create);

}  // namespace kpa::host
