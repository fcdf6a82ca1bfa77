#pragma once

#include <stdexcept>
#include <string>

namespace kpa::host {

// A failure the user can act on: the message says what failed, on which file, and why.
class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace kpa::host
