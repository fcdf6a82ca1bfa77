#pragma once

#include <span>
#include <string_view>

namespace kpa::tryout {

// The modules a MicroPython device brings of its own (its hardware, its radio) that the
// WebAssembly port lacks: a package that imports one needs the device, and is not at fault.
std::span<const std::string_view> device_modules();

}  // namespace kpa::tryout
