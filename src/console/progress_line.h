#pragma once

#include <cstddef>
#include <ostream>
#include <string>

namespace kpa::console {

// One line of progress on a terminal ("compiling 83/304 …"), written over in place and wiped
// before anything else is said, so that notices never land in the middle of it. Where the stream
// is no terminal, it writes nothing: a log holds no carriage returns.
class ProgressLine {
public:
    ProgressLine(std::ostream& stream, bool terminal) : stream_(stream), terminal_(terminal) {}
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;
    ~ProgressLine() { clear(); }

    void show(const std::string& doing, std::size_t done, std::size_t total);
    // Takes the line away, if one is shown.
    void clear();

private:
    std::ostream& stream_;
    bool terminal_;
    bool shown_ = false;
};

}  // namespace kpa::console
