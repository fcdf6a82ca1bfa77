/*
 * Runs for_each_at_once over a table of counts, thread limits and throwing indices, counting the
 * calls for each index and keeping the text of the rethrown exception, which is the index that
 * threw.
 */
#include "bundle/at_once.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace kpa::bundle {
namespace {

TEST(ForEachAtOnce, CallsEveryIndexOnceAndRethrowsTheLowestThatThrew) {
    struct Row {
        const char* name;
        std::size_t count;
        std::size_t threads;
        std::set<std::size_t> throwing;
    };
    const std::vector<Row> rows = {
        {"nothing to do", 0, 4, {}},          {"one", 1, 8, {}},
        {"no thread but this one", 5, 0, {}}, {"one thread", 100, 1, {}},
        {"eight threads", 1000, 8, {}},       {"one throws", 100, 8, {41}},
        {"two throw", 1000, 8, {700, 300}},   {"the last throws", 50, 1, {49}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Sized once at construction, since atomics cannot be moved; each counter starts at zero.
        std::vector<std::atomic<int>> calls(row.count);
        std::string thrown;
        try {
            for_each_at_once(row.count, row.threads, [&](std::size_t at) {
                // Counted before the throw, so a throwing index also shows one call.
                ++calls[at];
                if (row.throwing.contains(at)) {
                    throw std::runtime_error(std::to_string(at));
                }
            });
        } catch (const std::runtime_error& failure) {
            thrown = failure.what();
        }
        // The set is ordered, so {700, 300} gives 300; with no throw, count makes the loop below
        // require every index.
        const std::size_t first = row.throwing.empty() ? row.count : *row.throwing.begin();
        EXPECT_EQ(thrown, row.throwing.empty() ? "" : std::to_string(first));
        for (std::size_t at = 0; at < row.count; ++at) {
            // Everything up to the first that threw is done; nothing is done twice.
            if (at <= first) {
                EXPECT_EQ(calls[at], 1) << at;
            }
            // Indices above the first failure may have been taken already by other threads, so
            // zero or one call is right.
            EXPECT_LE(calls[at], 1) << at;
        }
    }
}

}  // namespace
}  // namespace kpa::bundle
