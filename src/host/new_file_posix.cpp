/*
 * Creates files through the exclusive "x" mode, so keeping them takes nothing more.
 */
#include "host/new_file.h"

namespace kpa::host {

FileHandle create_new_file(const std::filesystem::path& path) { return open_file(path, "wbx"); }

bool keep_new_file(std::FILE* /*file*/) { return true; }

}  // namespace kpa::host
