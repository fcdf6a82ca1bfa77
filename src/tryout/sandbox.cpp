/*
 * Turns facts about the host into the command line that shuts Node.js in, and reads those facts
 * out of the text other programs print. Nothing here starts a process or looks at the disk: the
 * functions map their parameters to a result. What libraries_in finds in ldd's output is in the
 * form that sandbox_arguments binds, each path at the same place inside as outside.
 */
#include "tryout/sandbox.h"

#include <charconv>

#include "host/paths.h"
#include "manifest/utf8_text.h"

namespace kpa::tryout {

namespace fs = std::filesystem;
using host::to_utf8;

std::chrono::seconds cpu_time_limit(const Limits& limits) {
    // With the default 10 seconds of wall clock this gives 11 of processor time.
    return limits.time + std::chrono::seconds(1);
}

std::vector<std::string> sandbox_arguments(const SandboxFacts& facts, const Limits& limits) {
    std::vector<std::string> arguments = {
        // Namespaces of its own: no network, no other process, no shared memory, no host name.
        "--unshare-user-try",
        "--unshare-ipc",
        "--unshare-pid",
        "--unshare-net",
        "--unshare-uts",
        "--unshare-cgroup-try",
        // Ended with the tool; no terminal to push keystrokes into; nothing of the tool's
        // environment or privileges (the tool may run as root).
        "--die-with-parent",
        "--new-session",
        "--clearenv",
        "--cap-drop",
        "ALL",
    };
    // Threads only, no process of its own.
    if (facts.filter_fd >= 0) {
        arguments.insert(arguments.end(), {"--seccomp", std::to_string(facts.filter_fd)});
    }
    // Each path is an argument of its own, so spaces in it need no quoting.
    const auto bind = [&arguments](const fs::path& from, const std::string& to) {
        arguments.insert(arguments.end(), {"--ro-bind", to_utf8(from), to});
    };
    // An empty root (bwrap's own tmpfs) with the runtime's files only, read-only.
    bind(facts.node, to_utf8(facts.node));
    for (const fs::path& library : facts.libraries) {
        bind(library, to_utf8(library));
    }
    // bwrap fails on a bind whose source does not exist, so the cache is bound just where the host
    // has one.
    if (facts.loader_cache) {
        bind("/etc/ld.so.cache", "/etc/ld.so.cache");
    }
    bind(facts.runtime, std::string(sandbox_runtime));
    // Everything after "--" is the command to run, so bwrap options must be added before this
    // point. The script's path uses the name inside the sandbox, not the host's.
    arguments.insert(arguments.end(),
                     {"--chdir", std::string(sandbox_runtime), "--", to_utf8(facts.node),
                      "--max-old-space-size=" + std::to_string(limits.javascript_mib),
                      std::string(sandbox_runtime) + "/try_runner.mjs"});
    return arguments;
}

std::vector<fs::path> libraries_in(std::string_view ldd_output) {
    std::vector<fs::path> libraries;
    while (!ldd_output.empty()) {
        const std::size_t end = ldd_output.find('\n');
        std::string_view line = ldd_output.substr(0, end);
        ldd_output =
            end == std::string_view::npos ? std::string_view() : ldd_output.substr(end + 1);
        // "\tlibc.so.6 => /lib/x86_64-linux-gnu/libc.so.6 (0x...)" or "\t/lib64/ld-linux.so.2
        // (0x...)"
        if (const std::size_t arrow = line.find(" => "); arrow != std::string_view::npos) {
            line = line.substr(arrow + 4);
        }
        const std::size_t start = line.find_first_not_of(" \t");
        // Drops lines without an absolute path: the kernel's "linux-vdso.so.1 (0x...)",
        // "statically linked", and "not found" after an arrow.
        if (start == std::string_view::npos || line[start] != '/') {
            continue;
        }
        line = line.substr(start);
        // Searching from the end for the address keeps spaces in a path, as in "/opt/my
        // libs/libspace.so (0x...)". Without an address the whole line is taken.
        const std::size_t address = line.rfind(" (0x");
        libraries.push_back(host::from_utf8(line.substr(0, address)));
    }
    return libraries;
}

std::optional<int> node_major_version(std::string_view version_output) {
    if (version_output.starts_with('v')) {
        version_output.remove_prefix(1);
    }
    int major = 0;
    const auto [end, error] = std::from_chars(version_output.data(),
                                              version_output.data() + version_output.size(), major);
    // The number must end the text or be followed by a dot: "v20.11.1" stops at the dot and gives
    // 20, while "v2x.1" stops at "x" and gives none. A number too large for int also gives none.
    if (error != std::errc() || end == version_output.data() ||
        (end != version_output.data() + version_output.size() && *end != '.')) {
        return std::nullopt;
    }
    return major;
}

std::string sandbox_unsupported(std::string_view system) {
    // Compared in lower case, so "Linux" and "linux" both match; the message keeps the caller's
    // spelling.
    if (manifest::ascii_lower(system) == "linux") {
        return {};
    }
    return "try runs the package's code in a sandbox, which it can make only on Linux (with "
           "bubblewrap), not on " +
           std::string(system);
}

}  // namespace kpa::tryout
