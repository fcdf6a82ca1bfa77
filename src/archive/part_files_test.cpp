#include "archive/part_files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "archive/archive_part.h"
#include "support/test_support.h"

namespace kpa::archive {
namespace {

namespace fs = std::filesystem;

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

void make_old(const fs::path& path) {
    const timespec times[2] = {{0, UTIME_OMIT}, {std::time(nullptr) - 120, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Only what is provably a part file a run of this user left (its name, its owner, one name, a
// minute old, held by nobody) goes; the save folder's other entries stay as they are.
TEST(StalePartFiles, OnlyThoseARunOfThisUserLeftAreRemoved) {
    TempDir temp;
    const fs::path folder = temp / "out";
    const fs::path victim = temp / "victim.txt";
    write_file(victim, "not the tool's");
    struct Case {
        const char* what;
        std::string name;
        std::function<void(const fs::path& path)> make;
        bool removed;
    };
    const auto file = [](const fs::path& path) { write_file(path, "PK partial"); };
    const Case cases[] = {
        {"left by a killed run", "clock.kpa.0123456789ab.kpa-part", file, true},
        {"left by a run to another save path", "other.kpa.abcdefabcdef.kpa-part", file, true},
        {"a link", "clock.kpa.111111111111.kpa-part",
         [&](const fs::path& path) { fs::create_symlink(victim, path); }, false},
        {"a second name of another file", "clock.kpa.222222222222.kpa-part",
         [&](const fs::path& path) { fs::create_hard_link(victim, path); }, false},
        {"a folder", "clock.kpa.333333333333.kpa-part",
         [](const fs::path& path) { fs::create_directories(path); }, false},
        {"a pipe", "clock.kpa.444444444444.kpa-part",
         [](const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, false},
        {"upper-case digits", "clock.kpa.0123456789AB.kpa-part", file, false},
        {"too few digits", "clock.kpa.0123456789a.kpa-part", file, false},
        {"another suffix", "clock.kpa.0123456789ab.part", file, false},
    };
    for (const Case& c : cases) {
        c.make(folder / c.name);
        make_old(folder / c.name);
    }
    // Young: a run may just have made it and not yet hold it.
    file(folder / "clock.kpa.555555555555.kpa-part");
    // Held: a live run writes it.
    file(folder / "clock.kpa.666666666666.kpa-part");
    make_old(folder / "clock.kpa.666666666666.kpa-part");
    const int held = ::open((folder / "clock.kpa.666666666666.kpa-part").c_str(), O_RDONLY);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    const std::set<std::string> before = names_in(folder);

    // Another user's are never this user's to remove.
    remove_stale_part_files(folder,
                            {static_cast<std::uint32_t>(::geteuid()) + 1, std::time(nullptr)});
    EXPECT_EQ(names_in(folder), before);

    remove_stale_part_files(folder, current_part_file_judge());
    std::set<std::string> expected = before;
    for (const Case& c : cases) {
        if (c.removed) {
            expected.erase(c.name);
        }
    }
    EXPECT_EQ(names_in(folder), expected);
    EXPECT_EQ(test::read_file(victim), "not the tool's");
    ::close(held);
}

// Where no file can be made without a name, the part file is named: held while its run writes
// it, gone at every end the run handles, and, after a kill, removed by the next part file made
// in that folder once it is a minute old.
TEST(StalePartFiles, ANamedPartFileIsHeldWhileWrittenAndRemovedOnceLeft) {
    TempDir temp;
    const fs::path folder = temp / "out";
    fs::create_directories(folder);
    const fs::path save = folder / "clock.kpa";
    write_file(save, "an earlier archive");
    fs::permissions(save, fs::perms(0640));

    fs::path part;
    {
        PartFile file(
            save, [&](const fs::path& path) { part = path; }, UnnamedFiles::never);
        ASSERT_TRUE(fs::is_regular_file(part));
        EXPECT_EQ(fs::status(part).permissions(), fs::perms(0600)) << "until it replaces the file";
        make_old(part);
        remove_stale_part_files(folder, current_part_file_judge());
        EXPECT_TRUE(fs::exists(part)) << "held by its run";
    }
    EXPECT_FALSE(fs::exists(part)) << "removed when the run ends without it";

    // A run killed while it writes: nothing ends it that could remove its file.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        PartFile file(save, {}, UnnamedFiles::never);
        const char bytes[] = "PK partial";
        file.write(bytes, sizeof bytes);
        ::raise(SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    std::set<std::string> left = names_in(folder);
    ASSERT_EQ(left.size(), 2U);
    left.erase("clock.kpa");
    const fs::path killed = folder / *left.begin();
    EXPECT_TRUE(is_part_file_name(killed.filename().string()));

    // Too young to be taken for left yet; then old enough.
    {
        PartFile file(save, {}, UnnamedFiles::never);
        EXPECT_TRUE(fs::exists(killed));
    }
    make_old(killed);
    PartFile file(save, {}, UnnamedFiles::never);
    const char bytes[] = "PK whole";
    file.write(bytes, sizeof bytes);
    file.commit();
    EXPECT_EQ(names_in(folder), std::set<std::string>{"clock.kpa"});
    EXPECT_EQ(fs::status(save).permissions(), fs::perms(0640)) << "as the file it replaced";
}

}  // namespace
}  // namespace kpa::archive
