/*
 * Two batches of plan indices feed the worker threads, each batch with an atomic cursor from which
 * a thread claims its next position. A result goes into the slot of its plan index, so no two
 * workers write the same element and no lock is needed. The join in wait() is what makes the
 * results readable, and both finish() and the destructor go through it.
 */
#include "bundle/early_deflate.h"

#include <algorithm>
#include <new>
#include <string>
#include <system_error>

#include "archive/archive.h"
#include "host/error.h"
#include "host/paths.h"

namespace kpa::bundle {

namespace fs = std::filesystem;

// The results get their full size here, before a thread starts, so the vector never reallocates
// under a worker that is writing to it.
EarlyDeflate::EarlyDeflate(const BundlePlan& plan, const PackageReader& package,
                           const fs::path& folder, unsigned threads)
    : plan_(plan),
      package_(package),
      folder_(folder),
      threads_wanted_(std::max(threads, 1u)),
      results_(plan.entries.size()) {
    for (std::size_t i = 0; i < plan.entries.size(); ++i) {
        const PlanEntry& entry = plan.entries[i];
        if (entry.shipped && entry.action == EntryAction::copied) {
            todo_.push_back(i);
        }
    }
    std::error_code error;
    fs::create_directories(folder_, error);
    // Without the folder no thread starts, and finish() then returns only empty slots.
    if (!error) {
        start(todo_, next_, false);
    }
}

void EarlyDeflate::add_compiled() {
    for (std::size_t i = 0; i < plan_.entries.size(); ++i) {
        const PlanEntry& entry = plan_.entries[i];
        if (entry.shipped && entry.action != EntryAction::copied) {
            // The list must be complete before start(), since the workers read it by reference; a
            // second call would append while they may still be reading.
            compiled_todo_.push_back(i);
        }
    }
    std::error_code missing;
    if (fs::is_directory(folder_, missing)) {
        start(compiled_todo_, compiled_next_, true);
    }
}

void EarlyDeflate::start(const std::vector<std::size_t>& todo, std::atomic<std::size_t>& next,
                         bool compiled) {
    // With 8 threads wanted and 3 entries, 3 start; an empty list starts none.
    const std::size_t count = std::min<std::size_t>(threads_wanted_, todo.size());
    try {
        for (std::size_t i = 0; i < count; ++i) {
            threads_.emplace_back([this, &todo, &next, compiled] { work(todo, next, compiled); });
        }
    } catch (const std::system_error&) {
        // Fewer threads, or none: the archive deflates what is left.
    }
}

EarlyDeflate::~EarlyDeflate() {
    // Set before the join, so that a worker takes no further entry; deflate_file is handed the
    // same flag.
    stop_ = true;
    wait();
}

void EarlyDeflate::wait() noexcept {
    for (std::thread& thread : threads_) {
        thread.join();
    }
    // Emptying the list lets the destructor wait again after finish(): joining a thread twice
    // would throw, which ends the program in a noexcept function.
    threads_.clear();
}

const std::vector<std::optional<archive::DeflatedFile>>& EarlyDeflate::finish() {
    wait();
    return results_;
}

void EarlyDeflate::work(const std::vector<std::size_t>& todo, std::atomic<std::size_t>& next,
                        bool compiled) {
    // The increment returns the old value, so each position goes to one thread. The cursor may run
    // past the end: 2 threads on 3 entries can leave it at 5.
    for (std::size_t at = next++; at < todo.size() && !stop_; at = next++) {
        const std::size_t index = todo[at];
        const PlanEntry& entry = plan_.entries[index];
        try {
            // A compiled module is read as the archive reads it, from the run's own work folder.
            const archive::FileOpener open =
                compiled ? archive::path_opener(entry.work_path)
                         : archive::FileOpener([this, &entry] { return package_.open(entry); });
            // Naming the output by plan index keeps the two batches apart in one folder. An
            // exception leaves the slot empty.
            results_[index] = archive::deflate_file(open, folder_ / std::to_string(index), stop_);
        } catch (const host::Error&) {
            // Left to the archive, which reads the file again and names what is wrong.
        } catch (const std::bad_alloc&) {
        }
    }
}

}  // namespace kpa::bundle
