#include "bundle/recovery.h"

namespace kpa::bundle {

// A run undoes its changes before it ends and keeps no record that would outlive it, so no folder
// ever has anything to put back.
std::string recover_folder(const std::filesystem::path& /*folder_path*/) { return {}; }

}  // namespace kpa::bundle
