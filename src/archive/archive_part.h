#pragma once

#include <zip.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "archive/archive_part_hook.h"
#include "archive/part_files.h"
#include "host/file_io.h"

// The file an archive is written to until it is whole. For the archive writer alone: it speaks
// libzip's source protocol.
namespace kpa::archive {

[[noreturn]] void fail_to_write(const std::filesystem::path& output_path,
                                const std::string& reason);

// Created beside the save path, written by libzip through the source `write_part_file` serves, and
// renamed over the save path by commit(). On Linux it has no name until commit() gives it one
// just before the rename, so that even a kill leaves nothing beside the save path; elsewhere (and
// with UnnamedFiles::never) it is created under a name the caller is told first, mode 0600 when
// it is to replace a file, and removed on every end but a kill; what a kill leaves, the next
// part file made in that folder removes (see remove_stale_part_files).
class PartFile {
public:
    PartFile(const std::filesystem::path& output_path, const ArchivePartHook& before_creating,
             UnnamedFiles unnamed = UnnamedFiles::where_possible);
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;
    ~PartFile();

    // What libzip asks of its output: nothing to read (the archive is new), bytes written and
    // rewritten in place.
    zip_int64_t serve(void* data, zip_uint64_t length, zip_source_cmd_t command);

    // Bytes of the tool's own, for an archive libzip does not write.
    void write(const char* bytes, std::size_t size);

    // On the disk, then in the place of whatever was at the save path, then that recorded too.
    void commit();

private:
    zip_int64_t fail(int zip_code);

    std::filesystem::path output_path_;
    std::filesystem::path path_;  // empty while the file has no name
    bool unnamed_ = false;
    std::filesystem::path folder_;
    std::string name_;
    ArchivePartHook before_creating_;
    host::FileHandle file_;
    bool committed_ = false;
    // The bits of the file it replaces, given at the commit; none for a new file.
    std::optional<std::filesystem::perms> final_permissions_;
    zip_uint64_t position_ = 0;
    zip_uint64_t size_ = 0;
    zip_error_t error_{};
};

// A libzip source callback over the PartFile in `userdata`.
zip_int64_t write_part_file(void* userdata, void* data, zip_uint64_t length,
                            zip_source_cmd_t command);

// libzip writes nothing at all for an archive without entries: the end-of-central-directory
// record alone, committed.
void write_empty_archive(PartFile& part);

}  // namespace kpa::archive
