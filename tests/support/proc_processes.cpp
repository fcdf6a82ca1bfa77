/*
 * Finds processes by reading Linux's /proc as text, where a process can vanish at any moment. Each
 * lookup therefore goes through a reader that turns a missing file into an empty string, and the
 * parsers take text too short to parse as "no such process".
 */
#include "support/proc_processes.h"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

namespace kpa::test {

namespace fs = std::filesystem;

std::string read_proc(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    try {
        // For a file that cannot be opened the iterator is at its end at once, which gives an
        // empty string without an exception.
        return std::string(std::istreambuf_iterator<char>(in), {});
    } catch (const std::ios_base::failure&) {
        return {};
    }
}

std::optional<char> process_state(long long pid) {
    const std::string stat = read_proc("/proc/" + std::to_string(pid) + "/stat");
    // The last parenthesis ends the command: in "7 (a) b) S 1" it is at index 7, so the state is
    // at 7 + 2 = 9, the S.
    const std::size_t end = stat.rfind(')');
    if (end == std::string::npos || end + 2 >= stat.size()) {
        return std::nullopt;
    }
    return stat[end + 2];
}

bool has_ended(long long pid) {
    const std::optional<char> state = process_state(pid);
    return !state || *state == 'Z' || *state == 'X';
}

long long compile_server_child() {
    std::error_code error;
    for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        // "pid (command) state ppid ...": the command may hold spaces and parentheses.
        const std::string stat = read_proc(it->path() / "stat");
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        std::istringstream fields(stat.substr(close + 1));
        std::string state;
        long long parent = 0;
        fields >> state >> parent;
        if (parent == ::getpid() &&
            read_proc(it->path() / "cmdline").find("compile_server.cjs") != std::string::npos) {
            return std::stoll(name);
        }
    }
    return 0;
}

}  // namespace kpa::test
