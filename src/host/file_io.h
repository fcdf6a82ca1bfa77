#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

// Whole files read and written by the path's own bytes (no text conversion on the way, so a name
// that is not UTF-8 still opens), every failure with the system's own reason.
namespace kpa::host {

struct FileClose {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FileHandle = std::unique_ptr<std::FILE, FileClose>;

// `mode` as for fopen ("rb", "wb", "r+b"), never inherited by a process the tool starts. Empty
// with errno set when it cannot be opened.
FileHandle open_file(const std::filesystem::path& path, const char* mode);

// `path` open for reading ("rb") when it is a regular file, a link to one followed; empty with
// errno set otherwise (EISDIR for a folder, EINVAL for a pipe or a device). Never waits: a pipe put
// in the place of a file checked a moment before cannot keep the reader waiting.
FileHandle open_regular_file(const std::filesystem::path& path);

// The system's text for errno, as it stands right now.
std::string errno_reason();

// Throws Error "Cannot read PATH: reason"; a file longer than `limit` bytes is not read on.
std::string read_file_bytes(const std::filesystem::path& path,
                            std::uintmax_t limit = std::numeric_limits<std::uintmax_t>::max());

// Creates or truncates, writes and flushes. Throws Error "Cannot write PATH: reason".
void write_file_bytes(const std::filesystem::path& path, std::string_view bytes);

// The content of `from` into `to` (created or truncated). Throws Error "Cannot copy FROM to TO:
// reason", the reason of the step that failed (a full disk is "No space left on device").
void copy_file_bytes(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace kpa::host
