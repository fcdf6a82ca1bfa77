#include "host/confined_folder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "host/host.h"
#include "host/paths.h"
#include "support/failure_of.h"
#include "support/test_support.h"

namespace kpa::host {
namespace {

namespace fs = std::filesystem;

// Every operation on a path through a linked folder stops at the link, and the folder it leads
// to stays as it was.
TEST(ConfinedFolder, NoOperationGoesThroughALink) {
    TempDir temp;
    const fs::path inside = temp / "package";
    const fs::path victim = temp / "victim";
    write_file(victim / "file.txt", "theirs");
    write_file(victim / "sub" / "deep.txt", "theirs too");
    fs::create_directories(inside);
    if (!test::links_can_be_made(temp.path())) {
        GTEST_SKIP() << "no symbolic links can be made here";
    }
    fs::create_directory_symlink(victim, inside / "lib");
    write_file(inside / "own.txt", "own");
    const test::Snapshot before = test::snapshot(victim, test::Times::compared);
    ConfinedFolder folder(inside);

    const std::function<void()> operations[] = {
        [&] { folder.facts("lib/file.txt"); },
        [&] { folder.read("lib/file.txt", 100); },
        [&] { folder.write_new("lib/new.txt", "x", fs::perms(0644)); },
        [&] { folder.rewrite("lib/file.txt", "x"); },
        [&] { folder.remove_file("lib/file.txt"); },
        [&] { folder.remove_tree("lib/sub"); },
        [&] { folder.rename("lib/file.txt", "moved.txt"); },
        [&] { folder.rename("own.txt", "lib/own.txt"); },
        [&] { folder.link_new("lib/file.txt", "linked.txt"); },
        [&] { folder.make_folder("lib/new", fs::perms(0755)); },
        [&] { folder.set_modified("lib/file.txt", {}); },
        [&] { folder.set_permissions("lib/file.txt", fs::perms(06777)); },
        [&] { folder.sync("lib/file.txt"); },
    };
    for (const auto& operation : operations) {
        try {
            operation();
            ADD_FAILURE() << "went through the link";
        } catch (const OutOfReach& error) {
            EXPECT_EQ(std::string(error.what()), to_utf8(inside / "lib") + " is a link");
        }
    }
    // On the link itself: opened as a file, it is refused too.
    EXPECT_THROW(folder.read("lib", 100), OutOfReach);
    EXPECT_THROW(folder.set_permissions("lib", fs::perms(0777)), OutOfReach);
    EXPECT_EQ(folder.facts("lib").kind, EntryFacts::Kind::link);
    EXPECT_EQ(test::snapshot(victim, test::Times::compared), before);
    EXPECT_EQ(test::read_file(inside / "own.txt"), "own");
}

// A folder given by its real path refuses a link swapped into its place.
TEST(ConfinedFolder, TheFolderItselfMayBeALinkOnlyWhenTheCallerSaysSo) {
    TempDir temp;
    fs::create_directories(temp / "real");
    if (!test::links_can_be_made(temp.path())) {
        GTEST_SKIP() << "no symbolic links can be made here";
    }
    fs::create_directory_symlink(temp / "real", temp / "link");
    EXPECT_NO_THROW(ConfinedFolder(temp / "link"));
    EXPECT_NO_THROW(ConfinedFolder(temp / "real", false));
    EXPECT_THROW(ConfinedFolder(temp / "link", false), Error);
}

TEST(ConfinedFolder, RemovesATreeWithLinksInItButNotWhatTheyLeadTo) {
    TempDir temp;
    write_file(temp / "victim" / "file.txt", "theirs");
    write_file(temp / "package" / "work" / "a" / "b.txt", "b");
    if (!test::links_can_be_made(temp.path())) {
        GTEST_SKIP() << "no symbolic links can be made here";
    }
    fs::create_directory_symlink(temp / "victim", temp / "package" / "work" / "a" / "lib");
    fs::create_symlink(temp / "victim" / "file.txt", temp / "package" / "work" / "file.txt");
    ConfinedFolder folder(temp / "package");

    folder.remove_tree("work");

    EXPECT_FALSE(fs::exists(temp / "package" / "work"));
    EXPECT_EQ(test::read_file(temp / "victim" / "file.txt"), "theirs");
}

TEST(ConfinedFolder, TimesAndFactsAgreeWithTheStandardLibrary) {
    TempDir temp;
    write_file(temp / "a" / "b.txt", "four");
    ConfinedFolder folder(temp.path());
    // Windows keeps times in 100 ns, and MinGW's std::filesystem reads them in whole seconds.
    const auto time =
        std::chrono::floor<std::chrono::seconds>(fs::file_time_type::clock::now()) -
        std::chrono::hours(999) +
        (host::built_for_windows ? std::chrono::nanoseconds(0) : std::chrono::nanoseconds(123457));

    folder.set_modified("a/b.txt", time);
    folder.set_modified({}, time);

    EXPECT_EQ(fs::last_write_time(temp / "a" / "b.txt"), time);
    EXPECT_EQ(fs::last_write_time(temp.path()), time);
    const EntryFacts facts = folder.facts("a/b.txt");
    EXPECT_EQ(facts.kind, EntryFacts::Kind::regular);
    EXPECT_EQ(facts.size, 4U);
    EXPECT_EQ(facts.modified, time);
    EXPECT_TRUE(is_current_user(facts.owner));
    EXPECT_EQ(folder.facts("a/missing/c.txt").kind, EntryFacts::Kind::none);
    EXPECT_THROW(folder.facts("a/b.txt/c"), OutOfReach);
    EXPECT_THROW(folder.facts("../a"), Error);
    EXPECT_THROW(folder.read("a/b.txt", 3), Error) << "past the limit";
}

}  // namespace
}  // namespace kpa::host
