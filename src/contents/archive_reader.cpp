/*
 * Opens a ZIP archive through libzip and gives out its entries' bytes under fixed limits. The
 * constructor does what must come before any reading: it refuses a wrong or oversized file, counts
 * the declared entries by itself, lets libzip open the file, then records each entry's properties
 * in libzip's order. Reading streams one entry in chunks to the caller's function and counts what
 * comes out, both for that entry and across calls. Failures of the file as a whole throw Error,
 * those met while reading a single entry throw EntryError.
 */
#include "contents/archive_reader.h"

#include <zip.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <system_error>

#include "host/error.h"
#include "host/file_io.h"
#include "host/paths.h"
#include "manifest/utf8_text.h"

namespace kpa::contents {

namespace {

namespace fs = std::filesystem;
using host::Error;
using host::to_utf8;

std::string two_digits(int value) {
    return std::string(1, static_cast<char>('0' + value / 10 % 10)) +
           static_cast<char>('0' + value % 10);
}

// libzip turns the MS-DOS fields into a time as the local zone reads them; turned back the same
// way they are the fields as stored.
std::string stored_time(std::time_t moment) {
    std::tm fields{};
#ifdef _WIN32
    if (localtime_s(&fields, &moment) != 0) {
        return {};
    }
#else
    if (localtime_r(&moment, &fields) == nullptr) {
        return {};
    }
#endif
    // tm counts years from 1900 and months from 0: 124 and 0 give "2024-01".
    return std::to_string(fields.tm_year + 1900) + "-" + two_digits(fields.tm_mon + 1) + "-" +
           two_digits(fields.tm_mday) + " " + two_digits(fields.tm_hour) + ":" +
           two_digits(fields.tm_min) + ":" + two_digits(fields.tm_sec);
}

std::string megabytes(std::uint64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

struct FileClose {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// Starts at the highest byte, which is stored last: the bytes 10 27 (hex) give 0x27, then 0x2710,
// which is 10000. The caller makes sure that `at + size` lies within `bytes`.
std::uint64_t little_endian(std::string_view bytes, std::size_t at, std::size_t size) {
    std::uint64_t value = 0;
    for (std::size_t i = size; i-- > 0;) {
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    }
    return value;
}

// The most entries any end-of-directory record near the end of `file` declares, its ZIP64 form
// included: read before libzip, which would take in a whole directory of millions of entries
// before anyone could count them. Every candidate counts, since a reader may pick any of them.
std::uint64_t most_declared_entries(std::FILE* file, std::uint64_t size) {
    constexpr std::uint64_t record = 22;
    constexpr std::uint64_t longest_comment = 0xFFFF;
    // The record is 22 bytes long and may be followed by a comment of up to 65535, so its start
    // lies within the last 65557 bytes.
    const std::uint64_t tail_size = std::min(size, record + longest_comment);
    std::string tail(static_cast<std::size_t>(tail_size), '\0');
    const auto read_at = [file](std::uint64_t offset, std::string& bytes) {
        return std::fseek(file, static_cast<long>(offset), SEEK_SET) == 0 &&
               std::fread(bytes.data(), 1, bytes.size(), file) == bytes.size();
    };
    std::uint64_t most = 0;
    if (!read_at(size - tail_size, tail)) {
        return most;
    }
    // Goes backwards from the last place where a whole record fits. The start is one above it
    // because `at` is lowered before use; a tail of exactly 22 bytes is tested at 0 alone, a
    // shorter one not at all.
    for (std::size_t at = tail.size() >= record ? tail.size() - record + 1 : 0; at-- > 0;) {
        if (tail.compare(at, 4, "PK\x05\x06") != 0) {
            continue;
        }
        most = std::max(most, little_endian(tail, at + 10, 2));
        // A ZIP64 locator just before it leads to the record that holds the real count.
        const std::uint64_t record_offset = size - tail_size + at;
        std::string locator(20, '\0');
        // The offset is tested first, since subtracting 20 from a smaller one would wrap round.
        if (record_offset < 20 || !read_at(record_offset - 20, locator) ||
            locator.compare(0, 4, "PK\x06\x07") != 0) {
            continue;
        }
        const std::uint64_t zip64_offset = little_endian(locator, 8, 8);
        std::string zip64(56, '\0');
        // Compared with size - 56 because the offset comes from the file, and adding 56 to it
        // could overflow.
        if (size >= 56 && zip64_offset <= size - 56 && read_at(zip64_offset, zip64) &&
            zip64.compare(0, 4, "PK\x06\x06") == 0) {
            most = std::max({most, little_endian(zip64, 24, 8), little_endian(zip64, 32, 8)});
        }
    }
    return most;
}

}  // namespace

void ArchiveReader::Close::operator()(zip* archive) const { zip_discard(archive); }

ArchiveReader::ArchiveReader(const fs::path& path) : path_(path) {
    const auto fail = [&path](const std::string& reason) {
        return Error("Cannot read the archive " + manifest::shown_text(to_utf8(path)) + ": " +
                     reason);
    };
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    if (!fs::exists(status)) {
        throw fail(error ? error.message() : "no such file");
    }
    if (!fs::is_regular_file(status)) {
        throw fail(fs::is_directory(status) ? "a folder, not an archive" : "not a regular file");
    }
    const std::uintmax_t size = fs::file_size(path, error);
    if (error) {
        throw fail(error.message());
    }
    if (size > largest_archive) {
        throw fail(std::to_string(size) + " bytes, more than the " + megabytes(largest_archive) +
                   " an application archive may be");
    }
    host::FileHandle file = host::open_file(path, "rb");
    if (!file) {
        throw fail(host::errno_reason());
    }
    if (const std::uint64_t declared = most_declared_entries(file.get(), size);
        declared > most_entries) {
        throw fail("it declares " + std::to_string(declared) + " entries, more than the " +
                   std::to_string(most_entries) + " an application archive may hold");
    }
    std::rewind(file.get());
    zip_error_t zip_error;
    zip_error_init(&zip_error);
    zip_source_t* source = zip_source_filep_create(file.get(), 0, -1, &zip_error);
    if (source == nullptr) {
        const std::string reason = zip_error_strerror(&zip_error);
        zip_error_fini(&zip_error);
        throw fail(reason);
    }
    file.release();  // the source closes it
    // Checked for consistency too: an entry whose own header names another file or size than
    // the directory does would unpack differently elsewhere.
    archive_.reset(zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &zip_error));
    if (!archive_) {
        // libzip takes over the source only when opening succeeds, so here it still has to be
        // freed, which closes the file as well. The reason is copied before zip_error_fini frees
        // the text it points to.
        zip_source_free(source);
        const int code = zip_error_code_zip(&zip_error);
        const std::string reason = zip_error_strerror(&zip_error);
        zip_error_fini(&zip_error);
        if (code == ZIP_ER_EXISTS) {
            throw fail("it holds one entry name twice, of which an unpacker keeps either");
        }
        if (code == ZIP_ER_INCONS) {
            throw fail("its entries' own headers disagree with its directory (" + reason +
                       "): unpackers would read it differently");
        }
        throw fail("not a ZIP archive (" + reason + ")");
    }
    zip_error_fini(&zip_error);

    const zip_int64_t count = zip_get_num_entries(archive_.get(), 0);
    if (count < 0 || static_cast<std::uint64_t>(count) > most_entries) {
        throw fail("it holds " + std::to_string(count) + " entries, more than the " +
                   std::to_string(most_entries) + " an application archive may hold");
    }
    for (zip_uint64_t index = 0; index < static_cast<zip_uint64_t>(count); ++index) {
        zip_stat_t stat;
        zip_stat_init(&stat);
        // The raw flag gives the name's bytes as stored, without conversion, so a later check for
        // UTF-8 sees what the archive holds.
        if (zip_stat_index(archive_.get(), index, ZIP_FL_ENC_RAW, &stat) != 0) {
            throw fail("entry " + std::to_string(index + 1) + ": " + zip_strerror(archive_.get()));
        }
        ArchiveEntry entry;
        entry.name = (stat.valid & ZIP_STAT_NAME) != 0 && stat.name != nullptr ? stat.name : "";
        entry.size = (stat.valid & ZIP_STAT_SIZE) != 0 ? stat.size : 0;
        entry.compressed_size = (stat.valid & ZIP_STAT_COMP_SIZE) != 0 ? stat.comp_size : 0;
        entry.time = (stat.valid & ZIP_STAT_MTIME) != 0 ? stored_time(stat.mtime) : "";
        entry.encrypted =
            (stat.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && stat.encryption_method != ZIP_EM_NONE;
        // The strict flag reads an unmarked name as CP437, as the format lays down. ASCII names
        // come out the same and are not flagged; an unmarked "é", bytes C3 A9, comes out as "├⌐"
        // and is.
        const char* strict = zip_get_name(archive_.get(), index, ZIP_FL_ENC_STRICT);
        entry.unmarked_name = strict != nullptr && entry.name != strict;
        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        if (zip_file_get_external_attributes(archive_.get(), index, 0, &system, &attributes) == 0 &&
            system == ZIP_OPSYS_UNIX) {
            // For entries made on Unix the upper 16 bits hold the mode: 0x81A40000 gives 0x81A4,
            // which is 0100644. For other systems the mode stays unset.
            entry.unix_mode = attributes >> 16;
        }
        entries_.push_back(std::move(entry));
    }
}

ArchiveReader::~ArchiveReader() = default;

// Hands the entry over in pieces of at most 64 KiB; each view is valid only during its call, since
// the buffer is used again. `chunk` returns false to stop early, and then the rest is neither
// unpacked nor compared with the checksum. A failure can come after some chunks have been handed
// over, so a caller must not rely on them until this returns.
void ArchiveReader::read(std::size_t index, const std::function<bool(std::string_view)>& chunk) {
    const ArchiveEntry& entry = entries_.at(index);
    const auto fail = [&](const std::string& reason) {
        return EntryError("Cannot read " + manifest::shown_text(entry.name) + " in the archive " +
                              manifest::shown_text(to_utf8(path_)) + ": " + reason,
                          reason);
    };
    if (entry.encrypted) {
        throw fail("it is encrypted");
    }
    const std::unique_ptr<zip_file_t, FileClose> file(zip_fopen_index(archive_.get(), index, 0));
    if (!file) {
        throw fail(zip_strerror(archive_.get()));
    }
    std::array<char, 64 * 1024> buffer;
    std::uint64_t taken = 0;
    while (true) {
        const zip_int64_t count = zip_fread(file.get(), buffer.data(), buffer.size());
        if (count < 0) {
            throw fail(zip_file_strerror(file.get()));
        }
        if (count == 0) {
            return;
        }
        taken += static_cast<std::uint64_t>(count);
        // Adds up over all calls, so reading an entry twice counts twice towards the limit for the
        // whole archive.
        unpacked_ += static_cast<std::uint64_t>(count);
        // Both limits are tested before the chunk is handed over, so the caller never gets bytes
        // beyond them.
        if (taken > entry.size) {
            throw fail("it holds more than the " + std::to_string(entry.size) +
                       " bytes it declares");
        }
        if (unpacked_ > most_content) {
            throw fail("the archive's entries unpack to more than " + megabytes(most_content));
        }
        if (!chunk(std::string_view(buffer.data(), static_cast<std::size_t>(count)))) {
            return;
        }
    }
}

// Returns at most `limit` bytes without saying whether more followed: a result of exactly that
// length may be the whole entry or its beginning.
std::string read_entry(ArchiveReader& archive, std::size_t index, std::size_t limit) {
    std::string bytes;
    archive.read(index, [&](std::string_view chunk) {
        bytes.append(chunk.substr(0, std::min(chunk.size(), limit - bytes.size())));
        return bytes.size() < limit;
    });
    return bytes;
}

}  // namespace kpa::contents
