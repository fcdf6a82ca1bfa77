#pragma once

#include <zlib.h>

// How the archive deflates, in one place: what libzip does when it compresses an entry at level 6,
// so that an entry deflated ahead gives the same bytes.
namespace kpa::archive {

// zlib's default level; libzip's own default would be 9.
inline constexpr int deflate_level = 6;
// libzip's for every level but 8.
inline constexpr int deflate_memory_level = MAX_MEM_LEVEL;

}  // namespace kpa::archive
