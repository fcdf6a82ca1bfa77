// Entries deflated ahead of the archive, against the same files deflated by the archive writer.
#include "archive/deflated_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "support/test_support.h"
#include "support/zip_reader.h"

namespace kpa::archive {
namespace {

namespace fs = std::filesystem;

// The fixed seed gives the same bytes in each run.
std::string random_bytes(std::size_t size) {
    std::mt19937 generator(7);
    std::string bytes(size, '\0');
    for (char& byte : bytes) {
        byte = static_cast<char>(generator() & 0xff);
    }
    return bytes;
}

// The changing number keeps the lines from being all alike. The last line may overshoot, so the
// text is cut to exactly `size`.
std::string repeated_text(std::size_t size) {
    std::string text;
    while (text.size() < size) {
        text += "def f(n):\n    return n * " + std::to_string(text.size() % 97) + "\n";
    }
    return text.substr(0, size);
}

TEST(DeflatedFile, GivesTheArchiveOfTheWriterItself) {
    TempDir temp;
    const std::vector<std::pair<std::string, std::string>> files = {
        {"empty.bin", ""},
        {"one.txt", "x"},
        {"text.json", repeated_text(300 * 1024)},
        // Larger than the pieces they are read and written in, and incompressible.
        {"noise.wav", random_bytes(200 * 1024 + 17)},
    };
    std::vector<ArchiveEntry> entries;
    for (const auto& [name, bytes] : files) {
        write_file(temp / "package" / name, bytes);
        entries.push_back({temp / "package" / name, "app/" + name});
    }
    // One style serves all the archives here, so that a difference in their bytes can come only
    // from the entries.
    const ArchiveStyle style{host::WalkOrder::by_name, 1700000000};
    zip_entries(entries, temp / "written.kpa", style);

    const std::atomic<bool> stop{false};
    std::vector<DeflatedFile> deflated;
    for (const ArchiveEntry& entry : entries) {
        deflated.push_back(deflate_file(path_opener(entry.file),
                                        temp / (entry.file.filename().string() + ".z"), stop));
    }
    // Pointers into `deflated` are taken only now that it is complete: a `push_back` could move
    // its elements and leave earlier pointers dangling.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        entries[i].deflated = &deflated[i];
        EXPECT_EQ(deflated[i].size, files[i].second.size());
    }
    zip_entries(entries, temp / "ahead.kpa", style);
    EXPECT_EQ(read_file(temp / "ahead.kpa"), read_file(temp / "written.kpa"));

    // Its content is the one deflated while the file keeps its facts, and read again once it
    // changes them.
    const fs::path& one = entries[1].file;
    const fs::file_time_type time = fs::last_write_time(one);
    // Opening for both reading and writing does not truncate, so `z` replaces the `x` in place and
    // the size stays 1. With the time put back as well, the archive can equal the first one only
    // if the entry comes from the deflated stream, which still holds `x`.
    std::ofstream(one, std::ios::in | std::ios::out | std::ios::binary) << "z";
    fs::last_write_time(one, time);
    zip_entries(entries, temp / "same facts.kpa", style);
    EXPECT_EQ(read_file(temp / "same facts.kpa"), read_file(temp / "written.kpa"));
    // Two bytes instead of one: the size differs whatever the file's time says.
    write_file(one, "yy");
    zip_entries(entries, temp / "changed.kpa", style);
    const test::ZipContents changed = test::read_zip(temp / "changed.kpa");
    ASSERT_TRUE(changed.intact);
    EXPECT_EQ(changed.entries[1].bytes, "yy");
}

TEST(DeflatedFile, AFileThatIsNotWhatItWasOpenedAsIsRefusedAndLeavesNothing) {
    TempDir temp;
    write_file(temp / "grows.bin", "short");
    // The facts are taken while the file has 5 bytes, and it is rewritten with 25 before
    // `deflate_file` reads any of it, so the size read cannot agree with them.
    const FileOpener open = [&temp] {
        host::OpenedFile opened = path_opener(temp / "grows.bin")();
        write_file(temp / "grows.bin", "short, and then some more");
        return opened;
    };
    const std::atomic<bool> stop{false};
    EXPECT_THROW(deflate_file(open, temp / "grows.z", stop), host::Error);
    EXPECT_FALSE(fs::exists(temp / "grows.z"));

    // With the flag set from the start, the loop throws before its first read but after the output
    // was created, so this also checks that an empty output is removed.
    const std::atomic<bool> stopped{true};
    EXPECT_THROW(deflate_file(path_opener(temp / "grows.bin"), temp / "stopped.z", stopped),
                 host::Error);
    EXPECT_FALSE(fs::exists(temp / "stopped.z"));
}

}  // namespace
}  // namespace kpa::archive
