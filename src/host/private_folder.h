#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// What the compile server's endpoint needs from the host: a folder only this user can enter, and
// how long an endpoint's path may be. POSIX: a Unix-domain socket in a folder of mode 0700. On
// Windows, where Node.js listens on a named pipe for a path, the endpoint would be a pipe named
// \\.\pipe\kpa-mpy-cross-<random>; until it is written, no folder is made there and the
// compilers run by themselves.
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
