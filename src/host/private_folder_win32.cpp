#include "host/private_folder.h"

namespace kpa::host {

namespace fs = std::filesystem;

std::vector<fs::path> private_folder_parents(const fs::path& temp_dir) { return {temp_dir}; }

std::size_t endpoint_path_limit() { return 256; }

// The named-pipe endpoint is not written yet: no server, and the compilers run by themselves.
std::optional<fs::path> make_private_folder(const fs::path&, const std::string&) {
    return std::nullopt;
}

// No such folders are made here.
void remove_abandoned_private_folders(const fs::path&, const std::string&, const std::string&) {}

}  // namespace kpa::host
