#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The compiler program's side of the compile server's framing (described in compile_server.cjs)
// and of its waits, apart from any host: the same on every host, and driven by a test through a
// channel that stalls, breaks off or lies.
namespace kpa::mpy_cross {

using Clock = std::chrono::steady_clock;

inline constexpr std::size_t source_limit = 64u << 20;
inline constexpr std::size_t answer_limit = 256u << 20;

// How long to wait for the server. `queue`: from the connect to the moment a compiler of the
// server takes the request up (the server starts as many compilers as the tool runs programs at
// once, so only their start on a loaded machine is waited for). `answer`, and `per_256k` more for
// every 256 KiB of the source: from that moment on (a warm compile takes milliseconds; the wait
// covers a loaded machine and the largest sources).
struct Waits {
    std::chrono::milliseconds queue{10000};
    std::chrono::milliseconds answer{5000};
    std::chrono::milliseconds per_256k{1000};
    bool operator==(const Waits&) const = default;
};

// The waits the tool that started the server gives in its environment, `text`: "queue answer
// per_256k" in whole milliseconds up to an hour each. Anything else (none included) leaves the
// defaults, so that a stray value can neither hang a compile nor cut it short.
Waits server_waits(const char* text);

// The last moment to wait for the answer to a request taken up at `taken`.
Clock::time_point answer_deadline(Clock::time_point taken, const Waits& waits,
                                  std::size_t source_size);

enum class Transfer { done, broken, timed_out };

// A connection to the server, whatever the host carries it on.
class Channel {
public:
    virtual ~Channel() = default;
    // All of `bytes`, or why not by `deadline`.
    virtual Transfer send(const std::string& bytes, Clock::time_point deadline) = 0;
    // Exactly `size` bytes into `into`, or why not by `deadline`.
    virtual Transfer receive(char* into, std::size_t size, Clock::time_point deadline) = 0;
};

struct Answer {
    std::int32_t status = 0;
    std::string out;
    std::string err;
    std::optional<std::string> compiled;
};

// Sends the request for `source` (embedded under `name`) and reads the answer: none when the
// server breaks off, is not taken up by `queue_deadline`, does not answer within the waits from
// then on, or says anything the framing does not allow.
std::optional<Answer> ask(Channel& channel, const Waits& waits, Clock::time_point queue_deadline,
                          const std::string& key, const std::string& name,
                          const std::string& source);

// The last component of `path`, split at any of `separators`.
std::string base_name(const std::string& path, std::string_view separators);

// Where the compiled module of `source_path` lands: beside it, .py replaced by .mpy.
std::string compiled_path(const std::string& source_path);

// Whether `name` is a pipe of this machine whose last part is one plain name
// (\\.\pipe\NAME, NAME of letters, digits, '-' and '_'): nothing else, not a file, not another
// machine's pipe, is ever sent the key.
bool is_local_pipe_name(std::string_view name);

}  // namespace kpa::mpy_cross
