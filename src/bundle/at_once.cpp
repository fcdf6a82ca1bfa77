#include "bundle/at_once.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace kpa::bundle {

void for_each_at_once(std::size_t count, std::size_t threads,
                      const std::function<void(std::size_t)>& work) {
    std::atomic<std::size_t> next = 0;
    std::atomic<bool> failed = false;
    std::mutex lock;
    std::size_t failed_at = count;
    std::exception_ptr failure;
    const auto take = [&] {
        // An index once taken is always worked on: one lower than a failure's was taken before
        // it, so the lowest failure is always met.
        while (!failed) {
            const std::size_t at = next++;
            if (at >= count) {
                return;
            }
            try {
                work(at);
            } catch (...) {
                const std::lock_guard hold(lock);
                if (at < failed_at) {
                    failed_at = at;
                    failure = std::current_exception();
                }
                failed = true;
            }
        }
    };
    {
        std::vector<std::jthread> helpers;
        try {
            for (std::size_t i = 1; i < std::min(threads, count); ++i) {
                helpers.emplace_back(take);
            }
        } catch (const std::system_error&) {
            // Fewer threads: this one takes what the others would have.
        }
        take();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

std::size_t threads_for(std::size_t count) {
    constexpr std::size_t most = 8;
    constexpr std::size_t pieces_each = 32;
    const std::size_t processors = std::max(1u, std::thread::hardware_concurrency());
    return std::min({most, processors, 1 + count / pieces_each});
}

}  // namespace kpa::bundle
