#include "bundle/build_bundle.h"

namespace kpa::bundle {

void build_bundle(const std::filesystem::path& /*folder_path*/, const std::string& /*file_name*/,
                  const ManifestValue& /*manifest*/) {}

}  // namespace kpa::bundle
