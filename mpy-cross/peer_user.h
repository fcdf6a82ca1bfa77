#pragma once

// Who is at the other end of a connected Unix-domain socket; shared by the compiler program and
// the tool, which both talk to the compile server through one.
namespace kpa::mpy_cross {

// True when the process at the other end of `fd` runs as this process's user.
bool peer_is_own_user(int fd);

}  // namespace kpa::mpy_cross
