/*
 * Checks which folder state_folder picks for each host's facts, and how journal_key makes, shares
 * and refuses keys. The folder test works on paths alone; the key tests use real files in
 * temporary folders and rely on POSIX modes, links and owners. Refusals are checked by the wording
 * of the message, since that is what tells one cause from another.
 */
#include "host/user_state.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "host/paths.h"
#include "support/failure_of.h"
#include "support/test_support.h"

namespace kpa::host {
namespace {

namespace fs = std::filesystem;

TEST(StateFolder, FollowsEachHostsRules) {
    struct Case {
        const char* what;
        StateFacts facts;
        std::optional<fs::path> folder;
    };
    // Several rows also fill in facts that their host must not use, such as XDG_STATE_HOME for
    // macOS and Windows, so a rule that reads the wrong fact fails here.
    const Case cases[] = {
        {"XDG_STATE_HOME", {StateHost::xdg, "/x/state", "/home/ann", {}}, "/x/state/kpa-bundler"},
        {"a relative XDG_STATE_HOME is ignored",
         {StateHost::xdg, "state", "/home/ann", {}},
         "/home/ann/.local/state/kpa-bundler"},
        {"the account's home",
         {StateHost::xdg, "", "/home/ann", {}},
         "/home/ann/.local/state/kpa-bundler"},
        {"no home and no XDG_STATE_HOME", {StateHost::xdg, "", "", {}}, std::nullopt},
        {"macOS",
         {StateHost::macos, "/x/state", "/Users/ann", {}},
         "/Users/ann/Library/Application Support/kpa-bundler"},
        {"Windows",
         {StateHost::windows, "/x/state", "/home/ann", "/AppData/Local"},
         "/AppData/Local/kpa-bundler"},
        {"Windows without its folder",
         {StateHost::windows, "/x/state", "/home/ann", ""},
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const StatePlace place = state_folder(c.facts);
        EXPECT_EQ(place.folder, c.folder);
        // Holds for rows with a folder too, as a caller may need the text when the folder cannot
        // be used.
        EXPECT_FALSE(place.looked.empty());
    }
}

TEST(JournalKey, IsMadeOnceForThisUserAlone) {
    TempDir temp;
    // The parent folder does not exist either, so this covers making the folders above the key's
    // own.
    const StatePlace place{temp / "state" / "kpa-bundler", "here"};
    EXPECT_EQ(journal_key(place, false), std::nullopt) << "none until one is made";
    EXPECT_FALSE(fs::exists(temp / "state")) << "looking makes nothing";

    // Two first runs at once agree on one key.
    std::vector<std::future<std::optional<std::string>>> runs;
    for (int i = 0; i < 8; ++i) {
        // The async policy gives each call a thread of its own; a deferred one would run the calls
        // one by one in get().
        runs.push_back(
            std::async(std::launch::async, [&place] { return journal_key(place, true); }));
    }
    std::vector<std::string> keys;
    for (auto& run : runs) {
        // A run that returned no key makes value() throw, which fails the test.
        keys.push_back(run.get().value());
    }
    for (const std::string& key : keys) {
        EXPECT_EQ(key, keys.front());
    }
    EXPECT_EQ(keys.front().size(), 32U);
    // Reads the key back without `create`, so the bytes agreed on must be those on the disk.
    EXPECT_EQ(journal_key(place, false), keys.front());
    EXPECT_EQ(fs::status(temp / "state" / "kpa-bundler").permissions(), fs::perms(0700));
    EXPECT_EQ(fs::status(temp / "state" / "kpa-bundler" / "journal-key").permissions(),
              fs::perms(0600));
    EXPECT_EQ(std::distance(fs::directory_iterator(temp / "state" / "kpa-bundler"), {}), 1)
        << "no temporary left";
}

TEST(JournalKey, RefusesWhatIsNotThisUsersOwn) {
    struct Case {
        const char* what;
        // Turns a good key or folder into one that must be refused.
        std::function<void(const fs::path& folder)> spoil;
        const char* named;  // what the message says stands there
        // Giving a file to another user takes root, so these rows are skipped for anyone else.
        bool needs_root = false;
    };
    const Case cases[] = {
        {"a key others may read",
         [](const fs::path& folder) { fs::permissions(folder / "journal-key", fs::perms(0644)); },
         "mode 0644"},
        {"a key that is a link",
         [](const fs::path& folder) {
             // The link leads to a good key, so the link itself is the one thing left to refuse.
             fs::rename(folder / "journal-key", folder / "real");
             fs::create_symlink(folder / "real", folder / "journal-key");
         },
         "(a link)"},
        {"a key that is a folder",
         [](const fs::path& folder) {
             fs::remove(folder / "journal-key");
             fs::create_directory(folder / "journal-key");
         },
         "(a folder)"},
        {"a folder others may write to",
         [](const fs::path& folder) { fs::permissions(folder, fs::perms(0777)); }, "mode 0777"},
        {"a folder that is a link",
         [](const fs::path& folder) {
             // As with the key: the folder behind the link is a good one.
             fs::rename(folder, folder.parent_path() / "real");
             fs::create_directory_symlink(folder.parent_path() / "real", folder);
         },
         "(a link)"},
        {"another user's key",
         [](const fs::path& folder) {
             ASSERT_EQ(::chown((folder / "journal-key").c_str(), 65534, 65534), 0);
         },
         "owned by nobody", true},
        {"another user's folder",
         [](const fs::path& folder) { ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0); },
         "owned by nobody", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_root && ::geteuid() != 0) {
            continue;
        }
        TempDir temp;
        const fs::path folder = temp / "kpa-bundler";
        const StatePlace place{folder, "here"};
        // Starts from a state that passes, so that the refusal can come from the spoiling alone.
        journal_key(place, true);
        c.spoil(folder);
        // With `create` a bad key must be refused as well, not replaced or repaired.
        for (const bool create : {false, true}) {
            const std::string failure = test::failure_of([&] { journal_key(place, create); });
            EXPECT_TRUE(failure.starts_with("Cannot keep the key that signs run journals in " +
                                            to_utf8(folder) + ": "))
                << failure;
            EXPECT_NE(failure.find(c.named), std::string::npos) << failure;
        }
    }
}

TEST(JournalKey, SaysWhereItLookedWhenThereIsNowhere) {
    const std::string failure = test::failure_of([] {
        // Even with `create`, having no folder is an error before anything is made.
        journal_key(state_folder({StateHost::xdg, "", "", {}}), true);
    });
    EXPECT_NE(failure.find("the tool looked in XDG_STATE_HOME"), std::string::npos) << failure;
}

}  // namespace
}  // namespace kpa::host
