#pragma once

#include <QString>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "client_protocol.h"

// The tool's own side of the compile server: each source sent over the server's endpoint from the
// compile thread that wants it, with the compiler program's framing and waits, instead of starting
// the program to do the same.
namespace kpa::compiler {

// Where the server listens, the key it asks for and how long to wait for it.
struct ServedAt {
    QString address;
    std::string key;
    mpy_cross::Waits waits;
};

// Compiles `source` on the server at `at`, writing its .mpy beside it as a new file (never over
// nor through whatever stands there), and gives the server's answer; none when the server could
// not give one (unreachable, not this user's, broke off, stalled, lied), the source could not be
// read, or the .mpy could not be written. `give_up`, asked between short waits, ends the attempt
// early with none.
std::optional<mpy_cross::Answer> compile_served(const ServedAt& at,
                                                const std::filesystem::path& source,
                                                const std::function<bool()>& give_up);

// The exit status the compiler program ends with after the server answered `status`: a POSIX
// process's status keeps only its low 8 bits.
int program_status(std::int32_t status, bool posix);

}  // namespace kpa::compiler
