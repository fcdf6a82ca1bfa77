#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QtGlobal>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

class QProcess;

namespace kpa::compiler {
class ServerEndpoint;
}

// The compile server: one Node.js process that keeps the WebAssembly mpy-cross warm for the length
// of a run, so that Node.js starts once per run instead of once per source. The
// compiler programs find it through their environment and compile by themselves whenever it
// cannot answer, with the same bytes either way.
namespace kpa::compiler {

// The names of the environment variables that tell a compiler program where the server listens
// and the key that it must show.
inline constexpr const char* compile_server_socket_variable = "KPA_MPY_CROSS_SOCKET";
inline constexpr const char* compile_server_key_variable = "KPA_MPY_CROSS_KEY";
// And how long a compiler program waits for the server (client_times).
inline constexpr const char* compile_server_times_variable = "KPA_MPY_CROSS_TIMES";

// Every wait of the server and of the compiler programs that talk to it, in one place, so that a
// test can meet a server that never answers without sitting through a loaded machine's margins.
struct ServerTimes {
    // Node.js starting and compiling the WebAssembly module, on a loaded machine.
    std::chrono::milliseconds ready{10000};
    // The server ends within milliseconds of its standard input ending.
    std::chrono::milliseconds end{2000};
    // A compiler program's wait from its connect until one of the server's compilers takes its
    // request up: only their start on a loaded machine is waited for here.
    std::chrono::milliseconds queue{10000};
    // From then until the answer: a warm compile takes milliseconds; the wait covers a loaded
    // machine, and `answer_per_256k` more for every 256 KiB of the source the largest ones.
    std::chrono::milliseconds answer{5000};
    std::chrono::milliseconds answer_per_256k{1000};
};

// The compiler program's waits as its environment carries them: "queue answer answer_per_256k",
// in milliseconds. The program is called with the source's path alone, so this is how it learns
// them; it keeps its own defaults, the same as ServerTimes's, for anything else.
std::string client_times(const ServerTimes& times);

// The environment compilers and their server start in: this process's, without any server
// variables it was started with (so that a program started from it never meets a stale server)
// and without the user's settings for Node.js.
QProcessEnvironment compiler_environment();

// Whether `compiler_folder` holds our own compiler programs, which run on Node.js and bring the
// server's script; a foreign mpy-cross build does not.
bool holds_compile_server(const std::filesystem::path& compiler_folder);

// The Node.js that our compiler programs in `compiler_folder` run on: one carried beside them,
// else the PATH's; empty when there is none.
std::filesystem::path node_for_compiler(const std::filesystem::path& compiler_folder);

// Throws Error when the compiler program at `program` is missing or cannot be run (naming
// `searched`, the folders the tool looked in), or when it is our own and Node.js, which it needs,
// is not on the PATH. A run and a check call it, through Compiler::check_ready, before compiling.
void check_compiler_program(const std::filesystem::path& program,
                            const std::vector<std::filesystem::path>& searched);

// The server for the compiler program `compiler`, answering up to `workers` programs at once, for
// as long as the object lives. It starts at the first call of launch() or environment(), and only
// when the program's folder holds our server; when it cannot start, the programs compile by
// themselves. The destructor ends it and removes its folder; a server whose tool has died ends by
// itself, as its standard input, a pipe from the tool, ends. Used from the thread that made it.
class CompileServer {
public:
    explicit CompileServer(std::filesystem::path compiler, unsigned workers = 1,
                           ServerTimes times = {});
    CompileServer(const CompileServer&) = delete;
    CompileServer& operator=(const CompileServer&) = delete;
    ~CompileServer();

    // Starts the server without waiting for it, so that Node.js gets ready while the owner does
    // other work; environment() waits for it. Nothing when it has been started before.
    void launch();

    // The environment for each compiler process: the tool's own, with the server's address and
    // key while it runs (and never with stale ones the tool was started with).
    const QProcessEnvironment& environment();

    // At most `workers` programs answered at once, when it has not started yet.
    void limit_workers(unsigned workers);

    // Tells the server to end, as soon as it has answered what it was asked, without waiting for
    // it; it never starts again, and environment() no longer names it.
    void release();

    // Starts the server again, once in the object's life, when it has ended since it started (a
    // crash, a kill): true when the environment has changed.
    bool restart_if_ended();

private:
    void start();
    void begin();
    void settle();
    void stop() noexcept;

    std::filesystem::path compiler_;
    unsigned workers_;
    ServerTimes times_;
    bool started_ = false;
    bool restarted_ = false;
    bool released_ = false;
    std::unique_ptr<ServerEndpoint> endpoint_;
    std::unique_ptr<QProcess> process_;
    // Started and not yet ready, with the key it was given.
    std::unique_ptr<QProcess> starting_;
    QString starting_key_;
    QProcessEnvironment environment_;
};

}  // namespace kpa::compiler
