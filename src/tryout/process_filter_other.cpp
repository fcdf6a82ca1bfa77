#include "tryout/process_filter.h"

namespace kpa::tryout {

// No seccomp here; and no sandbox either (see sandbox_unsupported).
std::string no_new_processes_filter() { return {}; }

FilterFile::FilterFile(const std::string&) {}
FilterFile::~FilterFile() = default;
void FilterFile::pass_to_child() const noexcept {}

}  // namespace kpa::tryout
