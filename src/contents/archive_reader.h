#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/error.h"

struct zip;

// A ZIP archive someone else made, read where it lies: nothing of it is written anywhere, and
// what it declares is not trusted (sizes, counts, names), so memory stays bounded whatever it
// holds.
namespace kpa::contents {

// The most an archive may be and hold: far beyond any application for a device, far below what
// would exhaust the machine that reads it.
inline constexpr std::uint64_t largest_archive = 256ull << 20;
inline constexpr std::uint64_t most_entries = 65535;
inline constexpr std::uint64_t most_content = 256ull << 20;  // bytes, all entries unpacked

struct ArchiveEntry {
    std::string name;  // as stored: bytes, not necessarily UTF-8
    std::uint64_t size = 0;
    std::uint64_t compressed_size = 0;
    std::string time;                        // "2024-05-01 12:30:04" as stored, in no time zone
    std::optional<std::uint32_t> unix_mode;  // when a Unix system made the entry
    bool encrypted = false;
    // Not ASCII, yet not marked as UTF-8: unpackers that follow the format read it as CP437.
    bool unmarked_name = false;
    bool is_folder() const { return name.ends_with('/'); }
};

// An entry that cannot be unpacked; what() names the entry and the archive, reason() is why.
class EntryError : public host::Error {
public:
    EntryError(const std::string& message, std::string reason)
        : host::Error(message), reason_(std::move(reason)) {}
    const std::string& reason() const { return reason_; }

private:
    std::string reason_;
};

class ArchiveReader {
public:
    // Opens the regular file at `path` (a link to one is followed). Throws Error naming the file
    // and the reason: not a regular file, too large, not a ZIP archive, too many entries.
    explicit ArchiveReader(const std::filesystem::path& path);
    ~ArchiveReader();
    ArchiveReader(const ArchiveReader&) = delete;
    ArchiveReader& operator=(const ArchiveReader&) = delete;

    const std::filesystem::path& path() const { return path_; }
    const std::vector<ArchiveEntry>& entries() const { return entries_; }

    // Unpacks entry `index` in memory, handing its bytes to `chunk` piece by piece; `chunk`
    // returns false to stop early. Throws EntryError when it cannot be unpacked, its
    // checksum fails, it holds more than it declares, or the archive's entries together pass
    // most_content.
    void read(std::size_t index, const std::function<bool(std::string_view)>& chunk);

private:
    struct Close {
        void operator()(zip* archive) const;
    };
    std::filesystem::path path_;
    std::unique_ptr<zip, Close> archive_;
    std::vector<ArchiveEntry> entries_;
    std::uint64_t unpacked_ = 0;
};

// The first `limit` bytes of entry `index` (all of it when shorter). Throws as read does.
std::string read_entry(ArchiveReader& archive, std::size_t index, std::size_t limit);

}  // namespace kpa::contents
