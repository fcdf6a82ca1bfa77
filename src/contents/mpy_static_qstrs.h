#pragma once

#include <span>
#include <string_view>

namespace kpa::contents {

// The names every MicroPython that loads .mpy version 6 holds under fixed numbers, so that a file
// refers to them by number alone: the name of number n (1 and up) is element n - 1.
std::span<const std::string_view> static_qstrs();

}  // namespace kpa::contents
