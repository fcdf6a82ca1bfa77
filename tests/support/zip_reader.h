#pragma once

#include <filesystem>
#include <string>
#include <vector>

// Archives read back with Python's zipfile: a reader that shares no code with libzip.
namespace kpa::test {

struct ZipEntry {
    std::string name;
    std::string bytes;
    int method = -1;        // 8 is Deflate
    std::vector<int> time;  // year, month, day, hour, minute, second, as stored
    bool utf8_name = false;
    int mode = 0;  // the Unix mode kept in the external attributes
};

struct ZipContents {
    bool intact = false;            // zipfile opened it and every entry's checksum holds
    std::string first_bad_name;     // the first entry whose checksum fails
    std::vector<ZipEntry> entries;  // in the archive's order
    std::vector<std::string> names() const;
};

// Fails the calling test when zipfile cannot open the archive.
ZipContents read_zip(const std::filesystem::path& archive);

}  // namespace kpa::test
