#pragma once

#include <cstdio>
#include <filesystem>

#include "host/file_io.h"

// A file made for writing where nothing stood, that becomes a file to keep only once it is
// whole: a kill before then leaves, on Windows, nothing (the file goes with its handle), and on
// POSIX the file under its own name.
namespace kpa::host {

// A new file at `path`, made here and now or not at all: never through a link, never over an
// entry (errno EEXIST). Empty with errno set when it cannot be made.
FileHandle create_new_file(const std::filesystem::path& path);

// Lets the file made by create_new_file outlive its handle. False with errno set when it cannot.
bool keep_new_file(std::FILE* file);

}  // namespace kpa::host
