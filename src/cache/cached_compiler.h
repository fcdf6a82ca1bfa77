#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "cache/cache_store.h"
#include "compiler/compiler.h"

// A compiler that answers from the per-user cache what it compiled before, and hands the rest to
// the real one, keeping what compiles.
namespace kpa::cache {

class CachedCompiler : public compiler::Compiler {
public:
    // With `opened.store`, answers from it; without, every compile goes to `inner` and the reason
    // it had none, if any, is the notice. The compiler's identity is taken now, once.
    CachedCompiler(compiler::Compiler& inner, OpenedCache opened);
    // Trims the cache to its bound when this run stored anything.
    ~CachedCompiler() override;
    CachedCompiler(const CachedCompiler&) = delete;
    CachedCompiler& operator=(const CachedCompiler&) = delete;

    unsigned jobs() const override { return inner_.jobs(); }
    void check_ready() const override { inner_.check_ready(); }
    // What `inner` shares (its warm server) is brought up only once a source misses, so that a
    // run that finds every source in the cache starts nothing.
    void tend() override;
    // Only when no source can be found in the cache: when it is not used, or holds nothing.
    void warm_up() override;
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

private:
    std::optional<std::string> key_of(const std::filesystem::path& source,
                                      std::string& bytes) const;
    void give_up(const std::string& why);
    void wait_for_inner(const compiler::CompileStop& stop);
    void keep(const std::filesystem::path& source, const std::string& bytes, const Digest& key);

    compiler::Compiler& inner_;
    std::unique_ptr<CacheStore> store_;  // kept to the end, as compiles may still use it
    Digest identity_;
    std::atomic<bool> using_{true};
    std::atomic<bool> miss_{false};

    mutable std::mutex mutex_;
    std::condition_variable tended_changed_;
    bool tended_ = false;               // under mutex_
    std::function<void()> wake_owner_;  // under mutex_
    std::string notice_;                // under mutex_
};

// The cache of this user for a run on `package_folder`, from this process's facts.
OpenedCache open_user_cache(const std::filesystem::path& package_folder);

}  // namespace kpa::cache
