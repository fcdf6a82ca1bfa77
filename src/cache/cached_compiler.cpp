#include "cache/cached_compiler.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <limits>
#include <system_error>
#include <utility>

#include "cache/cache_place.h"
#include "cache/compiler_identity.h"
#include "host/error.h"
#include "host/file_io.h"
#include "host/paths.h"

namespace kpa::cache {

namespace fs = std::filesystem;

namespace {

// How often a miss waiting for the owner to tend the compiler looks whether it is still wanted.
constexpr std::chrono::milliseconds stop_poll{20};

// Where the compiler writes the output of `source`: x.mpy beside x.py.
fs::path output_of(const fs::path& source) { return fs::path(source).replace_extension(".mpy"); }

// Created here and now, as the compiler creates its output, or not at all.
bool write_output(const fs::path& path, const std::string& bytes) {
    host::FileHandle file = host::open_file(path, "wbx");
    if (!file) {
        return false;
    }
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file.get()) == bytes.size() &&
                         std::fflush(file.get()) == 0;
    if (std::fclose(file.release()) != 0 || !written) {
        std::error_code ignored;
        fs::remove(path, ignored);
        return false;
    }
    return true;
}

}  // namespace

OpenedCache open_user_cache(const fs::path& package_folder) {
    return open_cache(cache_place(current_cache_facts()), package_folder);
}

CachedCompiler::CachedCompiler(compiler::Compiler& inner, OpenedCache opened)
    : inner_(inner), store_(std::move(opened.store)) {
    if (!opened.refusal.empty()) {
        give_up(opened.refusal);
    }
    using_ = store_ != nullptr && using_;
    holds_entries_ = using_ && !store_->empty();
    if (using_) {
        // Reading every file of the compiler takes longer than starting Node.js: beside it.
        try {
            identity_taken_ = std::async(std::launch::async,
                                         [program = inner_.program(), carried = inner_.carried()] {
                                             return compiler_identity(program, carried);
                                         });
        } catch (const std::system_error&) {
            // Taken at the first compile instead.
        }
    }
}

CachedCompiler::~CachedCompiler() {
    if (trimmed_.valid()) {
        trimmed_.wait();
    }
    if (using_ && store_->changed()) {
        trim();
    }
}

void CachedCompiler::trim() noexcept {
    try {
        store_->trim();
    } catch (const std::exception&) {
        // The next run that stores trims again.
    }
}

bool CachedCompiler::serving() {
    if (!using_) {
        return false;
    }
    std::call_once(identity_once_, [this] {
        try {
            identity_ = identity_taken_.valid()
                            ? identity_taken_.get()
                            : compiler_identity(inner_.program(), inner_.carried());
        } catch (const host::Error& error) {
            give_up(error.what());
        }
    });
    return using_;
}

void CachedCompiler::give_up(const std::string& why) {
    using_ = false;
    const std::lock_guard lock(mutex_);
    if (notice_.empty()) {
        notice_ = "The compile cache is not used: " + why + "; every source is compiled";
    }
}

std::string CachedCompiler::notice() const {
    const std::lock_guard lock(mutex_);
    return notice_;
}

void CachedCompiler::tend() {
    {
        const std::lock_guard lock(mutex_);
        if (using_ && !miss_ && !tended_) {
            return;
        }
    }
    inner_.tend();
    {
        const std::lock_guard lock(mutex_);
        tended_ = true;
    }
    tended_changed_.notify_all();
}

std::size_t CachedCompiler::lookahead() const {
    return holds_entries_ && using_ ? std::numeric_limits<std::size_t>::max() / 2
                                    : inner_.lookahead();
}

void CachedCompiler::warm_up() {
    if (!using_ || !holds_entries_) {
        inner_.warm_up();
        return;
    }
    if (record_name_.empty()) {
        return;
    }
    const std::optional<RunRecord> record =
        recorded_ ? parse_record(*recorded_) : std::optional<RunRecord>();
    if (!record) {
        inner_.warm_up();
        return;
    }
    if (const std::size_t misses = likely_misses(*record, package_folder_, *store_); misses > 0) {
        inner_.expect_compiles(misses);
        inner_.warm_up();
    }
}

void CachedCompiler::release() {
    inner_.release();
    if (using_ && store_->changed()) {
        try {
            trimmed_ = std::async(std::launch::async, [this] { trim(); });
        } catch (const std::system_error&) {
            // Trimmed at the end instead.
        }
    }
}

void CachedCompiler::use_record(const fs::path& package_folder) {
    if (!store_) {
        return;
    }
    std::error_code unresolved;
    const fs::path real = fs::canonical(package_folder, unresolved);
    package_folder_ = unresolved ? package_folder : real;
    record_name_ = record_name(package_folder_);
    recorded_ = store_->read_record(record_name_);
}

void CachedCompiler::record_run(std::vector<RecordedSource> sources) {
    if (record_name_.empty() || !using_) {
        return;
    }
    RunRecord record{std::move(sources), {}};
    {
        const std::lock_guard lock(mutex_);
        if (keyless_) {
            return;
        }
        record.keys = keys_;
    }
    std::sort(record.keys.begin(), record.keys.end());
    record.keys.erase(std::unique(record.keys.begin(), record.keys.end()), record.keys.end());
    const std::string bytes = record_bytes(record);
    if (bytes == recorded_) {
        return;
    }
    try {
        store_->write_record(record_name_, bytes);
        recorded_ = bytes;
    } catch (const host::Error&) {
        // The next run starts Node.js at once, as without a record.
    }
}

void CachedCompiler::on_tend_wanted(std::function<void()> wake) {
    const std::lock_guard lock(mutex_);
    wake_owner_ = std::move(wake);
}

void CachedCompiler::wait_for_inner(const compiler::CompileStop& stop) {
    std::function<void()> wake;
    {
        const std::lock_guard lock(mutex_);
        wake = wake_owner_;
    }
    // Outside the compile stage (the float literals' module, a late compile) no owner tends
    // `inner`: it compiles by itself rather than wait for what never comes.
    if (!wake) {
        miss_ = true;
        return;
    }
    // The first miss has the owner bring the compiler up at once.
    if (!miss_.exchange(true)) {
        wake();
    }
    std::unique_lock lock(mutex_);
    while (!tended_ && !stop) {
        tended_changed_.wait_for(lock, stop_poll);
    }
}

std::optional<std::string> CachedCompiler::key_of(const fs::path& source,
                                                  std::string& bytes) const {
    try {
        bytes = host::read_file_bytes(source);
    } catch (const host::Error&) {
        // The compiler says why it cannot read it.
        return std::nullopt;
    }
    // The carried compiler embeds the module's base name; another build may embed the path it is
    // given.
    const std::string name = host::to_utf8(inner_.carried() ? source.filename() : source);
    return source_key(identity_, name, bytes);
}

compiler::CompileResult CachedCompiler::compile(const fs::path& source,
                                                const compiler::CompileStop& stop) {
    if (!serving()) {
        return inner_.compile(source, stop);
    }
    std::string bytes;
    const std::optional<Digest> key = key_of(source, bytes);
    {
        const std::lock_guard lock(mutex_);
        if (key) {
            keys_.push_back(*key);
        } else {
            keyless_ = true;
        }
    }
    if (key) {
        if (const std::optional<std::string> kept = store_->find(*key);
            kept && write_output(output_of(source), *kept)) {
            compiler::CompileResult hit;
            hit.succeeded = true;
            return hit;
        }
    }
    wait_for_inner(stop);
    if (stop) {
        return {false, "stopped", {}, {}};
    }
    compiler::CompileResult result = inner_.compile(source, stop);
    // Only what gives exactly this result again: a success without a word from the compiler.
    if (key && result.succeeded && result.output.empty() && result.diagnostics.empty() && using_) {
        keep(source, bytes, *key);
    }
    return result;
}

void CachedCompiler::keep(const fs::path& source, const std::string& bytes, const Digest& key) {
    try {
        // A source changed while it compiled gave bytes of another content than the key's.
        if (host::read_file_bytes(source) != bytes) {
            return;
        }
        store_->store(key, host::read_file_bytes(output_of(source)));
    } catch (const host::Error& error) {
        give_up(error.what());
    }
}

}  // namespace kpa::cache
