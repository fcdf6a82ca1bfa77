// mpy-cross for this host: compiles one MicroPython source to bytecode.
//   mpy-cross-<host> /full/path/to/module.py
// writes /full/path/to/module.mpy (a new file: it never writes over nor through what stands there),
// the compiler's output on standard output and its diagnostics on standard error, and exits with
// the compiler's status.
//
// When its environment names the bundler's compile server (KPA_MPY_CROSS_SOCKET and
// KPA_MPY_CROSS_KEY), it sends the source there (the framing is described in
// compile_server.cjs). Without a server, or when the server cannot be reached, is not this user's,
// breaks off or stalls, it runs launcher.cjs beside it with Node.js, which gives the same bytes.
// How long it waits for the server is the tool's to say, in KPA_MPY_CROSS_TIMES (Waits).
// No Qt and no iostreams, so that it starts in about a millisecond.

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "client_host.h"
#include "client_protocol.h"

namespace {

using namespace kpa::mpy_cross;

// The exit status after the server has compiled `source_path`; none when it could not.
std::optional<int> compile_with_server(const std::string& source_path) {
    const char* endpoint = std::getenv("KPA_MPY_CROSS_SOCKET");
    const char* key = std::getenv("KPA_MPY_CROSS_KEY");
    const std::string name = base_name(source_path, host::path_separators());
    if (endpoint == nullptr || key == nullptr || *endpoint == '\0' || name.empty()) {
        return std::nullopt;
    }
    // What cannot be read is left to the launcher, which says why in its own words.
    const std::optional<std::string> source = host::read_whole_file(source_path, source_limit);
    if (!source) {
        return std::nullopt;
    }
    const Waits waits = server_waits(std::getenv("KPA_MPY_CROSS_TIMES"));
    const Clock::time_point deadline = Clock::now() + waits.queue;
    const std::unique_ptr<Channel> channel = host::connect_to_server(endpoint, deadline);
    if (!channel) {
        return std::nullopt;
    }
    // A slow answer is this source's alone: the endpoint stays for the others, and the tool
    // that owns it replaces a server that has died.
    const std::optional<Answer> answer = ask(*channel, waits, deadline, key, name, *source);
    if (!answer) {
        return std::nullopt;
    }
    if (answer->compiled && !host::write_new_file(compiled_path(source_path), *answer->compiled)) {
        return std::nullopt;
    }
    host::print_output(answer->out);
    host::print_diagnostics(answer->err);
    return answer->status;
}

[[noreturn]] void run_launcher(const char* program, const std::vector<std::string>& arguments) {
    std::string folder = host::executable_folder();
    if (folder.empty()) {
        const std::string self = program != nullptr ? program : "";
        const std::size_t slash = self.find_last_of(host::path_separators());
        folder = slash == std::string::npos ? std::string(".") : self.substr(0, slash);
    }
    const std::string launcher = folder + host::path_separators()[0] + "launcher.cjs";
    if (const std::string reason = host::unreadable(launcher); !reason.empty()) {
        host::fail("cannot find " + launcher + ": " + reason);
    }
    std::vector<std::string> node_arguments{launcher};
    node_arguments.insert(node_arguments.end(), arguments.begin(), arguments.end());
    host::run_node(folder, node_arguments);
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments = host::arguments(argc, argv);
    if (arguments.size() == 1) {
        if (const std::optional<int> status = compile_with_server(arguments[0])) {
            return *status;
        }
    }
    run_launcher(argc > 0 ? argv[0] : nullptr, arguments);
}
