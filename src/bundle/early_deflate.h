#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "archive/deflated_file.h"
#include "bundle/bundle_plan.h"
#include "bundle/package_reader.h"

// The files a run ships as they are, deflated on threads of their own while the sources compile,
// so that the archive at the end only copies them in: most of a bundle's deflating is theirs. The
// compiled modules follow once the compiles are over, while the run does its last work before the
// archive.
namespace kpa::bundle {

class EarlyDeflate {
public:
    // Starts on the copied files `plan` ships, in its order, read through `package` and deflated
    // into `folder` (made here, in the run's own work folder), on up to `threads` threads. Both
    // must outlive it.
    EarlyDeflate(const BundlePlan& plan, const PackageReader& package,
                 const std::filesystem::path& folder, unsigned threads);
    // Stops what is still running and waits for it.
    ~EarlyDeflate();
    EarlyDeflate(const EarlyDeflate&) = delete;
    EarlyDeflate& operator=(const EarlyDeflate&) = delete;

    // Deflates the compiled modules `plan` ships too, from their work paths, which must be filled
    // by now (once, after the compile stage).
    void add_compiled();

    // Waits for the rest, and gives for each of the plan's entries its deflated content; none for
    // one that was not deflated (compiled, not shipped, or it could not be read: the archive then
    // reads it itself, and says why it cannot).
    const std::vector<std::optional<archive::DeflatedFile>>& finish();

private:
    // Deflates the entries of `todo` that no other thread has taken by `next`.
    void work(const std::vector<std::size_t>& todo, std::atomic<std::size_t>& next, bool compiled);
    void start(const std::vector<std::size_t>& todo, std::atomic<std::size_t>& next, bool compiled);
    void wait() noexcept;

    const BundlePlan& plan_;
    const PackageReader& package_;
    std::filesystem::path folder_;
    unsigned threads_wanted_;
    std::vector<std::size_t> todo_;  // the entries' indices in the plan
    std::atomic<std::size_t> next_{0};
    std::vector<std::size_t> compiled_todo_;  // the same of the compiled modules
    std::atomic<std::size_t> compiled_next_{0};
    std::atomic<bool> stop_{false};
    // Each written by the one thread that took its entry, read once all have ended.
    std::vector<std::optional<archive::DeflatedFile>> results_;
    std::vector<std::thread> threads_;
};

}  // namespace kpa::bundle
