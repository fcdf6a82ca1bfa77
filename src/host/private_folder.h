#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// A folder only this user can enter (POSIX: mode 0700; Windows: a DACL for this user alone), for a
// run's work and, on POSIX, the compile server's Unix-domain socket, with how long that socket's
// path may be. On Windows the server listens on a named pipe, in no folder.
namespace kpa::host {

// Where the endpoint's folder may go, most likely first: the system's temporary folder, and on
// POSIX /tmp as well, for a temporary folder whose path leaves no room for the endpoint.
std::vector<std::filesystem::path> private_folder_parents(const std::filesystem::path& temp_dir);

// The longest path an endpoint may have, in bytes.
std::size_t endpoint_path_limit();

// A fresh folder in `parent` named `prefix` and six random characters, that only this user can
// enter and that is this user's own; none when it cannot be made or is not so.
std::optional<std::filesystem::path> make_private_folder(const std::filesystem::path& parent,
                                                         const std::string& prefix);

// Removes the folders in `parent` named `prefix` and six characters that this user's tool made for
// an endpoint named `endpoint` and that nothing uses any more: this user's own, mode 0700, older
// than a minute (a run may be making one now), whose endpoint is gone or answers no connection (a
// tool killed with its server leaves one). What else such a folder holds keeps it.
void remove_abandoned_private_folders(const std::filesystem::path& parent,
                                      const std::string& prefix, const std::string& endpoint);

}  // namespace kpa::host
