#include "tryout/resource_limits.h"

namespace kpa::tryout {

// Windows runs no sandbox (see sandbox_unsupported), so nothing is started to limit.
void limit_child(std::chrono::seconds, std::uint64_t) noexcept {}

}  // namespace kpa::tryout
