#pragma once

#include <functional>
#include <string>
#include <utility>

#include "host/error.h"

namespace kpa::test {

// The message `call(arguments...)` fails with, or "" when it returns.
template <typename Call, typename... Arguments>
std::string failure_of(Call&& call, Arguments&&... arguments) {
    try {
        std::invoke(std::forward<Call>(call), std::forward<Arguments>(arguments)...);
    } catch (const host::Error& error) {
        return error.what();
    }
    return "";
}

}  // namespace kpa::test
