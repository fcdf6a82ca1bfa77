#include <string>

#include "compiler/compile_endpoint.h"
#include "host/paths.h"
#include "host/private_folder.h"

namespace kpa::compiler {

namespace fs = std::filesystem;

namespace {

const std::string endpoint_name = "compiler.sock";
const std::string folder_prefix = "kpa-mpy-cross-";

}  // namespace

// The socket in a folder of the first parent whose path leaves room for it: connecting needs
// search rights on the folder, which only this user has.
std::unique_ptr<ServerEndpoint> ServerEndpoint::make() {
    const std::size_t room = folder_prefix.size() + 6 + 2 + endpoint_name.size();
    for (const fs::path& parent : host::private_folder_parents(host::temp_folder())) {
        // Left by a run killed together with its server.
        host::remove_abandoned_private_folders(parent, folder_prefix, endpoint_name);
        if (parent.native().size() + room <= host::endpoint_path_limit()) {
            if (auto folder = host::make_private_folder(parent, folder_prefix)) {
                return std::make_unique<ServerEndpoint>(*folder / endpoint_name, *folder);
            }
        }
    }
    return nullptr;
}

// The folder's mode is the check; the server makes its socket 0600 besides.
bool ServerEndpoint::secure(qint64 /*server*/) const { return true; }

}  // namespace kpa::compiler
