#include "compiler/compile_pool.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "host/error.h"
#include "host/interrupt.h"

namespace kpa::compiler {

namespace {

// How often a wait for a result looks for a stop signal.
constexpr std::chrono::milliseconds stop_poll{50};

}  // namespace

CompilePool::CompilePool(Compiler& compiler, std::vector<std::filesystem::path> sources)
    : compiler_(compiler), sources_(std::move(sources)), slots_(sources_.size()) {
    if (sources_.empty()) {
        return;
    }
    // Before the threads, on the owner's: what the compiles share belongs to it.
    compiler_.tend();
    compiler_.on_tend_wanted([this] {
        {
            const std::lock_guard lock(mutex_);
            tend_wanted_ = true;
        }
        done_.notify_all();
    });
    const std::size_t jobs = std::max(compiler_.jobs(), 1u);
    // Those before the first is asked for: with one job at a time, none.
    allowed_ = std::max<std::size_t>(compiler_.lookahead(), 1) - 1;
    const std::size_t count = std::min(jobs, sources_.size());
    try {
        for (std::size_t i = 0; i < count; ++i) {
            workers_.push_back(std::unique_ptr<QThread>(QThread::create([this] { work(); })));
            workers_.back()->start();
            // A thread the system would not make never runs: the results would never come.
            if (!workers_.back()->isRunning() && !workers_.back()->isFinished()) {
                workers_.pop_back();
                break;
            }
        }
        if (workers_.empty()) {
            throw host::Error("Cannot start a thread to run the compiler in");
        }
    } catch (...) {
        stop();
        compiler_.on_tend_wanted({});
        throw;
    }
}

CompilePool::~CompilePool() {
    stop();
    if (!sources_.empty()) {
        compiler_.on_tend_wanted({});
    }
}

void CompilePool::stop() noexcept {
    {
        const std::lock_guard lock(mutex_);
        stop_ = true;
    }
    stop_.notify_all();
    wake_.notify_all();
    for (const std::unique_ptr<QThread>& worker : workers_) {
        worker->wait();
    }
    workers_.clear();
}

void CompilePool::work() {
    for (;;) {
        std::size_t index = 0;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock,
                       [this] { return stop_ || next_ >= sources_.size() || next_ < allowed_; });
            if (stop_ || next_ >= sources_.size()) {
                return;
            }
            index = next_++;
        }
        Slot slot;
        try {
            slot.result = compiler_.compile(sources_[index], stop_);
        } catch (...) {
            slot.failure = std::current_exception();
        }
        {
            const std::lock_guard lock(mutex_);
            slots_[index] = std::move(slot);
        }
        done_.notify_all();
    }
}

CompileResult CompilePool::take(std::size_t index) {
    // At every source, so that a server that has died is replaced before the next ones start.
    compiler_.tend();
    std::unique_lock lock(mutex_);
    // No more than lookahead() started from the one asked for on.
    if (const std::size_t allowed = index + std::max<std::size_t>(compiler_.lookahead(), 1);
        allowed > allowed_) {
        allowed_ = allowed;
        wake_.notify_all();
    }
    const auto ready = [&] {
        return slots_[index].result.has_value() || slots_[index].failure != nullptr;
    };
    while (!done_.wait_for(lock, stop_poll, [&] { return ready() || tend_wanted_; }) || !ready()) {
        tend_wanted_ = false;
        lock.unlock();
        host::stop_if_signalled();
        compiler_.tend();
        lock.lock();
    }
    Slot slot = std::exchange(slots_[index], {});
    lock.unlock();
    if (slot.failure) {
        std::rethrow_exception(slot.failure);
    }
    return std::move(*slot.result);
}

}  // namespace kpa::compiler
