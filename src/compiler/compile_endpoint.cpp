/*
 * Keeps an endpoint's private folder only as long as its object lives, and spells random bytes as
 * a pipe name.
 */
#include "compiler/compile_endpoint.h"

#include <system_error>
#include <utility>

namespace kpa::compiler {

ServerEndpoint::ServerEndpoint(std::filesystem::path address, std::filesystem::path folder)
    : address_(std::move(address)), folder_(std::move(folder)) {}

ServerEndpoint::~ServerEndpoint() {
    if (!folder_.empty()) {
        std::error_code ignored;
        // With an error code a failed removal is ignored; an exception leaving a destructor would
        // end the program.
        std::filesystem::remove_all(folder_, ignored);
    }
}

std::string pipe_name(std::span<const unsigned char> random) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string name = "\\\\.\\pipe\\kpa-mpy-cross-";
    for (const unsigned char byte : random) {
        // High half first, always two digits: 0x0f gives "0f", so 16 bytes add 32 characters.
        name += digits[byte >> 4];
        name += digits[byte & 0xf];
    }
    return name;
}

}  // namespace kpa::compiler
