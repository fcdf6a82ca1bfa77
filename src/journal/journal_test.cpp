#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "host/paths.h"
#include "host/user_state.h"
#include "journal/journal_trust.h"
#include "journal/restore.h"
#include "support/failure_of.h"
#include "support/file_size_limit.h"
#include "support/test_support.h"
#include "texts/texts.h"

// The journal's record of the archive's own file, the one path it holds outside the package
// folder: what the restore does with what it finds there, and with a record it cannot trust.
namespace kpa::journal {
namespace {

namespace fs = std::filesystem;

const fs::path journal_name = host::from_utf8(texts::journal_file);

Journal naming_part(const fs::path& part) {
    Journal journal;
    journal.archive_part = part;
    return journal;
}

// What the restore finds at the recorded path, and what it must leave there.
struct PartCase {
    const char* what;
    std::function<void(const fs::path& part, const fs::path& elsewhere)> lay_out;
    bool removed;
};

#ifndef _WIN32

TEST(JournalArchivePart, RestoreDeletesTheUnfinishedArchiveAndNothingElse) {
    const PartCase cases[] = {
        {"the unfinished archive",
         [](const fs::path& part, const fs::path&) { write_file(part, "PK\x03\x04 half"); }, true},
        {"an empty one, cut short as soon as it was made",
         [](const fs::path& part, const fs::path&) { write_file(part, ""); }, true},
        {"nothing: it was never made, or was finished and renamed", [](auto&&...) {}, false},
        {"nor its folder: the drive has gone",
         [](const fs::path& part, const fs::path&) { fs::remove_all(part.parent_path()); }, false},
        {"a link someone put there since",
         [](const fs::path& part, const fs::path& elsewhere) {
             fs::create_symlink(elsewhere / "theirs.txt", part);
         },
         false},
        {"a folder someone put there since",
         [](const fs::path& part, const fs::path&) { write_file(part / "theirs.txt", "theirs"); },
         false},
    };
    for (const PartCase& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir temp;
        const fs::path package = temp / "clock";
        fs::create_directories(package);
        const fs::path out = temp / "out";
        write_file(out / "clock.kpa", "an earlier archive");
        const fs::path elsewhere = temp / "elsewhere";
        write_file(elsewhere / "theirs.txt", "theirs");
        const fs::path part = out / "clock.kpa.0123456789ab.kpa-part";
        write_journal(package, naming_part(part));
        c.lay_out(part, elsewhere);
        const test::Snapshot elsewhere_before = test::snapshot(elsewhere, test::Times::compared);
        const bool stood = fs::exists(fs::symlink_status(part));

        const std::optional<Journal> journal = read_journal(package);
        ASSERT_TRUE(journal);
        EXPECT_EQ(journal->archive_part, part);
        const RestoreResult result = restore_from_journal(package, *journal);
        const std::vector<std::string>& changed = result.put_back;

        const std::vector<std::string> expected =
            c.removed ? std::vector<std::string>{"the unfinished archive " + host::to_utf8(part) +
                                                 " (removed)"}
                      : std::vector<std::string>{};
        EXPECT_EQ(changed, expected);
        EXPECT_EQ(fs::exists(fs::symlink_status(part)), stood && !c.removed)
            << "what is not the tool's stays";
        if (fs::exists(out)) {
            EXPECT_EQ(test::read_file(out / "clock.kpa"), "an earlier archive");
        }
        EXPECT_EQ(test::snapshot(elsewhere, test::Times::compared), elsewhere_before);
        EXPECT_FALSE(fs::exists(package / journal_name)) << "the restore finished";
        // What stands there and is not the tool's is named.
        EXPECT_EQ(result.left_alone.size(), stood && !c.removed ? 1U : 0U);
        EXPECT_EQ(restore_from_journal(package, *journal).put_back, std::vector<std::string>{})
            << "a second restore changes nothing";
    }
}

#endif

// A damaged journal must not send the restore to delete a file that is not the tool's: only a
// path of the archive's own form is taken.
TEST(JournalArchivePart, ARecordOfAnyOtherFileIsRefused) {
    TempDir temp;
    const fs::path package = temp / "clock";
    fs::create_directories(package);
    const fs::path thesis = temp / "thesis.odt";
    write_file(thesis, "a year of work");
    for (const fs::path& recorded :
         {thesis, fs::path("clock.kpa.0123456789ab.kpa-part"), temp / "clock.kpa"}) {
        SCOPED_TRACE(recorded);
        write_journal(package, naming_part(recorded));

        const std::string failure = test::failure_of([&] { read_journal(package); });

        EXPECT_NE(failure.find("cannot be read: the archive's file is not one the tool writes"),
                  std::string::npos)
            << failure;
        EXPECT_EQ(test::read_file(thesis), "a year of work");
    }
}

#ifdef __linux__

// A journal that cannot be written (a full disk; here a file size limit) leaves nothing behind:
// no temporary, and the package folder's time as it was.
TEST(JournalWrite, AFirstJournalCutShortLeavesTheFolderAsItWas) {
    TempDir temp;
    const fs::path package = temp / "clock";
    write_file(package / "__init__.py", "X = 1\n");
    fs::last_write_time(package, fs::last_write_time(package) - std::chrono::hours(30));
    const test::Snapshot before = test::snapshot(package, test::Times::compared);
    Journal journal;
    journal.temp_folder = "temp_mpy";
    journal.archive_part = temp / "out" / "clock.kpa.0123456789ab.kpa-part";

    // The key is this user's already: the journal is what does not fit.
    host::journal_key(host::state_folder(host::current_state_facts()), true);
    std::string failure;
    {
        const test::FileSizeLimit limit(16);
        failure = test::failure_of([&] { write_journal(package, journal); });
    }

    EXPECT_TRUE(failure.starts_with("Cannot write the run journal " +
                                    host::to_utf8(package / journal_name) + ": "))
        << failure;
    EXPECT_EQ(test::snapshot(package, test::Times::compared), before);
}

#endif

// A temporary journal cut short by a crash (a regular file of this user's that fails the check)
// is removed; one that is a link is refused, like the journal itself, and stays.
TEST(JournalRead, ATemporaryCutShortIsRemovedAndALinkIsRefused) {
    TempDir temp;
    const fs::path package = temp / "clock";
    fs::create_directories(package);
    const fs::path temp_journal = package / host::from_utf8(texts::journal_temp_file);
    write_file(temp_journal, "{\"kpa-bundler-jou");

    EXPECT_EQ(read_journal(package), std::nullopt);
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp_journal)));

    write_file(temp / "elsewhere.json", "{}");
    fs::create_symlink(temp / "elsewhere.json", temp_journal);
    EXPECT_THROW(read_journal(package), UntrustedJournal);
    EXPECT_TRUE(fs::is_symlink(temp_journal));
    EXPECT_EQ(test::read_file(temp / "elsewhere.json"), "{}");
}

}  // namespace
}  // namespace kpa::journal
