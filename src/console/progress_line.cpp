#include "console/progress_line.h"

namespace kpa::console {

namespace {

// Back to the line's start, and the rest of the line erased.
constexpr std::string_view wipe = "\r\x1b[K";

}  // namespace

void ProgressLine::show(const std::string& doing, std::size_t done, std::size_t total) {
    if (!terminal_) {
        return;
    }
    // No file name: a long one would wrap and leave lines behind, and a name is the package's
    // text, which a terminal must not take as its controls.
    stream_ << wipe << doing << " " << done << "/" << total << " \u2026";
    stream_.flush();
    shown_ = true;
}

void ProgressLine::clear() {
    if (!shown_) {
        return;
    }
    stream_ << wipe;
    stream_.flush();
    shown_ = false;
}

}  // namespace kpa::console
