#include "tryout/resource_limits.h"

namespace kpa::tryout {

// Windows runs no sandbox (see sandbox_unsupported), so nothing is started to limit.
void limit_child(std::chrono::seconds, std::uint64_t) noexcept {}
void prepare_sandbox_child(QProcess&, std::function<void()>) {}

}  // namespace kpa::tryout
