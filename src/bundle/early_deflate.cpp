#include "bundle/early_deflate.h"

#include <algorithm>
#include <new>
#include <string>
#include <system_error>

#include "host/error.h"
#include "host/paths.h"

namespace kpa::bundle {

namespace fs = std::filesystem;

EarlyDeflate::EarlyDeflate(const BundlePlan& plan, const PackageReader& package,
                           const fs::path& folder, unsigned threads)
    : plan_(plan), package_(package), folder_(folder), results_(plan.entries.size()) {
    for (std::size_t i = 0; i < plan.entries.size(); ++i) {
        const PlanEntry& entry = plan.entries[i];
        if (entry.shipped && entry.action == EntryAction::copied) {
            todo_.push_back(i);
        }
    }
    std::error_code error;
    fs::create_directories(folder_, error);
    if (todo_.empty() || error) {
        return;
    }
    const std::size_t count = std::min<std::size_t>(std::max(threads, 1u), todo_.size());
    try {
        for (std::size_t i = 0; i < count; ++i) {
            threads_.emplace_back([this] { work(); });
        }
    } catch (const std::system_error&) {
        // Fewer threads, or none: the archive deflates what is left.
    }
}

EarlyDeflate::~EarlyDeflate() {
    stop_ = true;
    wait();
}

void EarlyDeflate::wait() noexcept {
    for (std::thread& thread : threads_) {
        thread.join();
    }
    threads_.clear();
}

const std::vector<std::optional<archive::DeflatedFile>>& EarlyDeflate::finish() {
    wait();
    return results_;
}

void EarlyDeflate::work() {
    for (std::size_t at = next_++; at < todo_.size() && !stop_; at = next_++) {
        const std::size_t index = todo_[at];
        const PlanEntry& entry = plan_.entries[index];
        try {
            results_[index] = archive::deflate_file([this, &entry] { return package_.open(entry); },
                                                    folder_ / std::to_string(index), stop_);
        } catch (const host::Error&) {
            // Left to the archive, which reads the file again and names what is wrong.
        } catch (const std::bad_alloc&) {
        }
    }
}

}  // namespace kpa::bundle
