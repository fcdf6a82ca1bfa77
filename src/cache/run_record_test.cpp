// A run's record read back: whole, or not at all.
#include "cache/run_record.h"

#include <gtest/gtest.h>

#include <string>

namespace kpa::cache {
namespace {

namespace fs = std::filesystem;

TEST(RunRecord, ReadsBackWholeOrNotAtAll) {
    // Values chosen to upset a format that relies on separators: a time before the epoch and the
    // latest one, a path with a line break, a semicolon and non-ASCII text, and a key made of zero
    // bytes.
    const RunRecord record{
        {{"__init__.py", 12, fs::file_time_type(fs::file_time_type::duration(-5))},
         {"lib/zeit é\n1;x.py", 0, fs::file_time_type::max()}},
        {Digest(32, 'a'), Digest(32, '\0')}};
    const std::string bytes = record_bytes(record);
    EXPECT_EQ(parse_record(bytes), record);
    EXPECT_EQ(parse_record(record_bytes({})), RunRecord{});
    // Stops one byte short of the whole, which is the only length that may parse.
    for (std::size_t size = 0; size < bytes.size(); ++size) {
        EXPECT_EQ(parse_record(bytes.substr(0, size)), std::nullopt) << "cut at " << size;
    }
    for (std::size_t at = 0; at < bytes.size(); ++at) {
        std::string changed = bytes;
        // Flips the lowest bit, which turns one digit into another, such as '2' into '3', and ':'
        // into ';', so lengths, separators, values and the digest are all hit.
        changed[at] = static_cast<char>(changed[at] ^ 0x01);
        EXPECT_EQ(parse_record(changed), std::nullopt) << "byte " << at << " changed";
    }
    EXPECT_EQ(parse_record(bytes + "x"), std::nullopt);
    // Whole, but naming what lies outside the package: a run looks at nothing there.
    for (const char* outside :
         {"../x.py", "lib/../../x.py", "/etc/passwd", "lib//x.py", "./x.py", ""}) {
        // record_bytes() gives these records a matching digest, so it is the path check that
        // refuses them.
        EXPECT_EQ(parse_record(record_bytes({{{outside, 1, {}}}, {}})), std::nullopt) << outside;
    }
}

// What a record may name, as each host reads a path: below the package, or nothing.
TEST(RunRecord, NamesOnlyWhatLiesBelowThePackageOnEachHost) {
    struct Row {
        const char* path;
        bool posix;
        bool windows;
    };
    // Both readings are asked for by argument, so each row tests the two sets of rules whatever
    // host runs it. "C:/x.py" is a plain folder named "C:" to POSIX and a drive to Windows.
    for (const Row& row : std::initializer_list<Row>{{"lib/x.py", true, true},
                                                     {"lib/a:b.py", true, false},
                                                     {"..\\x.py", true, false},
                                                     {"lib\\..\\..\\x.py", true, false},
                                                     {"C:x.py", true, false},
                                                     {"C:/x.py", true, false},
                                                     {"../x.py", false, false},
                                                     {"/x.py", false, false}}) {
        EXPECT_EQ(is_below_package(row.path, false), row.posix) << row.path;
        EXPECT_EQ(is_below_package(row.path, true), row.windows) << row.path;
    }
}

}  // namespace
}  // namespace kpa::cache
