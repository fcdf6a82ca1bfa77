#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cache/cache_store.h"
#include "cache/run_record.h"
#include "compiler/compiler.h"

// A compiler that answers from the per-user cache what it compiled before, and hands the rest to
// the real one, keeping what compiles.
namespace kpa::cache {

class CachedCompiler : public compiler::Compiler {
public:
    // With `opened.store`, answers from it; without, every compile goes to `inner` and the reason
    // it had none, if any, is the notice. The compiler's identity is taken once, beside the run's
    // first steps, and waited for at the first compile.
    CachedCompiler(compiler::Compiler& inner, OpenedCache opened);
    // Trims the cache to its bound when this run stored anything (begun already by release()).
    ~CachedCompiler() override;
    CachedCompiler(const CachedCompiler&) = delete;
    CachedCompiler& operator=(const CachedCompiler&) = delete;

    unsigned jobs() const override { return inner_.jobs(); }
    // Unbounded while the cache holds entries: a miss waiting for `inner` to come up leaves the
    // hits after it to go on.
    std::size_t lookahead() const override;
    void check_ready() const override { inner_.check_ready(); }
    // What `inner` shares (its warm server) is brought up only once a source misses, so that a
    // run that finds every source in the cache starts nothing.
    void tend() override;
    // Only when a source is likely to miss: when the cache is not used or holds nothing, or when
    // the record of the last run (see use_record) is missing or no longer holds, telling `inner`
    // then how many compiles the record expects.
    void warm_up() override;
    // After the run's last compile: `inner` lets go of what it shared, and the trim begins beside
    // what the run still does.
    void release() override;
    void on_tend_wanted(std::function<void()> wake) override;
    // A hit writes the kept bytes where `inner` would have written its output; a miss waits until
    // the owner has tended `inner`, compiles with it and keeps a success whose source stayed as
    // it was read.
    compiler::CompileResult compile(const std::filesystem::path& source,
                                    const compiler::CompileStop& stop) override;
    std::filesystem::path program() const override { return inner_.program(); }
    bool carried() const override { return inner_.carried(); }

    // Why the cache was not used, or stopped being used, this run, for the user; empty when it
    // served throughout (or was turned off).
    std::string notice() const override;

    // Runs on the package at `package_folder`: warm_up() judges by the record of the last one,
    // and record_run() writes this one's.
    void use_record(const std::filesystem::path& package_folder);
    // This run's record: `sources` as the run found them, with the key of every source it asked
    // for. Never fails the run: a record that cannot be written only costs the next run time.
    void record_run(std::vector<RecordedSource> sources);

private:
    // Whether the cache serves, once the compiler's identity is known.
    bool serving();
    void trim() noexcept;
    std::optional<std::string> key_of(const std::filesystem::path& source,
                                      std::string& bytes) const;
    void give_up(const std::string& why);
    void wait_for_inner(const compiler::CompileStop& stop);
    void keep(const std::filesystem::path& source, const std::string& bytes, const Digest& key);

    compiler::Compiler& inner_;
    std::unique_ptr<CacheStore> store_;  // kept to the end, as compiles may still use it
    std::future<Digest> identity_taken_;
    std::once_flag identity_once_;
    Digest identity_;  // once identity_once_ has run
    std::future<void> trimmed_;
    std::filesystem::path package_folder_;
    std::string record_name_;              // empty without use_record
    std::optional<std::string> recorded_;  // the last run's record, as read
    std::atomic<bool> using_{true};
    bool holds_entries_ = false;  // the cache, as the run began
    std::atomic<bool> miss_{false};

    mutable std::mutex mutex_;
    std::condition_variable tended_changed_;
    bool tended_ = false;               // under mutex_
    std::function<void()> wake_owner_;  // under mutex_
    std::string notice_;                // under mutex_
    std::vector<Digest> keys_;          // asked for this run; under mutex_
    bool keyless_ = false;              // a source had no key; under mutex_
};

// The cache of this user for a run on `package_folder`, from this process's facts.
OpenedCache open_user_cache(const std::filesystem::path& package_folder);

}  // namespace kpa::cache
