#pragma once

#ifdef __linux__
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

namespace kpa::test {

// Files may not grow past `limit` bytes while it lives: writing further fails as on a full disk.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t limit) {
        EXPECT_EQ(getrlimit(RLIMIT_FSIZE, &saved_), 0);
        // The signal would end the process; the write should fail instead.
        previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        const rlimit reduced{limit, saved_.rlim_max};
        EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &reduced), 0);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_handler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit saved_{};
    void (*previous_handler_)(int) = nullptr;
};

}  // namespace kpa::test
#endif
