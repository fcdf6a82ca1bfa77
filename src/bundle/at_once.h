#pragma once

#include <cstddef>
#include <functional>

// Independent pieces of one stage done on a few threads at once: the files a stage opens each
// cost a handful of system calls, mostly waiting on the file system.
namespace kpa::bundle {

// Calls `work` once with each index below `count`, on up to `threads` threads (this one among
// them), and returns when every call has returned. After a call throws no further index is
// started; the exception of the lowest index that threw is then rethrown.
void for_each_at_once(std::size_t count, std::size_t threads,
                      const std::function<void(std::size_t)>& work);

// How many threads are worth starting for `count` such pieces: one for every few dozen, at most
// eight, at most one a processor.
std::size_t threads_for(std::size_t count);

}  // namespace kpa::bundle
