// The archive writer's reproducible style, which SOURCE_DATE_EPOCH asks for.

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "archive/archive.h"
#include "host/error.h"
#include "host/paths.h"
#include "support/test_support.h"

namespace kpa::archive {
namespace {

namespace fs = std::filesystem;

// An unset variable and an empty one both give no date, while 0 and negative seconds are real
// dates, so a result of 0 must stay distinct from none.
TEST(SourceDateEpoch, IsAWholeNumberOfSecondsOrNothing) {
    struct Case {
        std::optional<std::string_view> value;
        std::optional<std::int64_t> expected;
    };
    for (const Case& c : std::vector<Case>{{std::nullopt, std::nullopt},
                                           {"", std::nullopt},
                                           {"0", 0},
                                           {"1700000000", 1700000000},
                                           {"-86400", -86400}}) {
        SCOPED_TRACE(std::string(c.value.value_or("(unset)")));
        EXPECT_EQ(parse_source_date_epoch(c.value), c.expected);
    }
    // Signs of a number are not enough: fractions, surrounding spaces and hex are refused, and the
    // twenty nines exceed the 64-bit maximum of 9223372036854775807.
    for (const std::string_view bad :
         {"yesterday", "1.5", " 1", "1 ", "0x10", "99999999999999999999"}) {
        SCOPED_TRACE(std::string(bad));
        EXPECT_THROW(parse_source_date_epoch(bad), host::Error);
    }
}

// Entry times and modes as Python's zipfile reads them.
QJsonObject entries_of(const fs::path& archive) {
    // The upper 16 bits of external_attr hold the Unix mode, file type included, so a plain file
    // with mode 0644 reads as 0100644.
    const test::ProcessResult read = test::run_process(
        test::python_program(),
        {"-c",
         "import json, sys, zipfile\n"
         "with zipfile.ZipFile(sys.argv[1]) as z:\n"
         "    print(json.dumps({i.filename: [list(i.date_time), i.external_attr >> 16]\n"
         "                      for i in z.infolist()}))\n",
         host::to_qstring(archive)});
    EXPECT_EQ(read.exit_code, 0) << read.err;
    return QJsonDocument::fromJson(QByteArray::fromStdString(read.out)).object();
}

// The file clock may count from another epoch than the system clock, so the Unix seconds are
// converted rather than used as they are.
void set_time(const fs::path& path, std::int64_t seconds) {
    const auto system = std::chrono::sys_seconds(std::chrono::seconds(seconds));
    fs::last_write_time(path, std::chrono::file_clock::from_sys(system));
}

// Times are clamped between 1980 and the source date and written in UTC, whatever the time zone;
// modes keep only whether the file can be run.
TEST(ReproducibleArchive, ClampsTimesInUtcAndNormalisesModes) {
    TempDir temp;
    const fs::path folder = temp / "work";
    write_file(folder / "old.txt", "o");           // 1975: before ZIP's first day
    write_file(folder / "kept.txt", "k");          // 2001-09-09 01:46:40 UTC, before the date
    write_file(folder / "new.txt", "n");           // now, after the date
    write_file(folder / "run.sh", "#!/bin/sh\n");  // group execute only
    set_time(folder / "old.txt", 157766400);
    set_time(folder / "kept.txt", 1000000000);
    // Mode 0400 lacks the write and group bits of 0644, so the expected 0100644 shows that the
    // file's own bits are not copied.
    fs::permissions(folder / "kept.txt", fs::perms::owner_read);
    fs::permissions(folder / "run.sh", fs::perms::owner_read | fs::perms::group_exec);

    const char* const zone = std::getenv("TZ");
    // Copied into a string because the setenv below may overwrite the storage getenv points to.
    const std::optional<std::string> saved_zone =
        zone == nullptr ? std::nullopt : std::optional<std::string>(zone);
    ::setenv("TZ", "Pacific/Kiritimati", 1);  // UTC+14
    ::tzset();
    const fs::path archive = temp / "a.kpa";
    // 1600000000 is the upper bound for entry times: kept.txt at 1000000000 stays, new.txt is
    // brought down to it. Local time here would show kept.txt at 15:46:40 instead of 01:46:40.
    zip_folder("pkg", folder, archive, std::nullopt, std::nullopt,
               ArchiveStyle{host::WalkOrder::listing, 1600000000});  // 2020-09-13 12:26:40 UTC
    // The zone belongs to the whole process, so it is put back, or unset if it was unset, before
    // later tests run.
    if (saved_zone) {
        ::setenv("TZ", saved_zone->c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();

    const QJsonObject entries = entries_of(archive);
    // Builds the same nested shape the Python script prints, the six time fields and then the
    // mode.
    const auto entry = [](std::vector<int> time, int mode) {
        QJsonArray fields;
        for (const int field : time) {
            fields.append(field);
        }
        return QJsonArray{fields, mode};
    };
    // ZIP stores seconds in steps of two, so the even seconds here come back exact. Objects
    // compare by key, so the order of entries is not checked.
    EXPECT_EQ(entries, QJsonObject({
                           {"pkg/kept.txt", entry({2001, 9, 9, 1, 46, 40}, 0100644)},
                           {"pkg/new.txt", entry({2020, 9, 13, 12, 26, 40}, 0100644)},
                           {"pkg/old.txt", entry({1980, 1, 1, 0, 0, 0}, 0100644)},
                           {"pkg/run.sh", entry({2020, 9, 13, 12, 26, 40}, 0100755)},
                       }));
}

}  // namespace
}  // namespace kpa::archive
