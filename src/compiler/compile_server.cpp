#include "compiler/compile_server.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QStringList>
#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "compiler/compile_endpoint.h"
#include "compiler/mpy_cross_locator.h"
#include "host/error.h"
#include "host/host.h"
#include "host/paths.h"
#include "host/process_tree.h"

namespace kpa::compiler {

namespace fs = std::filesystem;

namespace {

const char* const server_script = "compile_server.cjs";

int milliseconds(std::chrono::milliseconds wait) { return static_cast<int>(wait.count()); }

// A Node.js carried beside the compiler (the portable Windows build's) comes before the PATH's.
QString find_node(const fs::path& compiler_folder) {
    const QString carried =
        QStandardPaths::findExecutable(QStringLiteral("node"), {host::to_qstring(compiler_folder)});
    return carried.isEmpty() ? QStandardPaths::findExecutable(QStringLiteral("node")) : carried;
}

// 32 random bytes from the system's source, in hexadecimal.
QString fresh_key() {
    std::array<quint32, 8> words{};
    QRandomGenerator::system()->fillRange(words.data(), words.size());
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(words.data()), sizeof words).toHex());
}

// True once the server has said "ready" on its standard output.
bool wait_until_ready(QProcess& server, std::chrono::milliseconds wait) {
    const QDeadlineTimer deadline(milliseconds(wait));
    // An event loop run since the start (a dialog's) may already have buffered the line, and
    // waitForReadyRead waits only for what comes after.
    QByteArray said = server.readAllStandardOutput();
    while (!said.contains('\n')) {
        if (!server.waitForReadyRead(static_cast<int>(deadline.remainingTime()))) {
            return false;
        }
        said += server.readAllStandardOutput();
    }
    return said == "ready\n";
}

// With whatever it started: nothing of it outlives the run.
void end_server(QProcess& server, std::chrono::milliseconds wait) {
    const qint64 leader = server.processId();
    server.closeWriteChannel();
    if (!server.waitForFinished(milliseconds(wait))) {
        host::end_process_group(leader);
        server.kill();
        server.waitForFinished(-1);
    }
    host::end_process_group(leader);
}

}  // namespace

std::string client_times(const ServerTimes& times) {
    return std::to_string(times.queue.count()) + " " + std::to_string(times.answer.count()) + " " +
           std::to_string(times.answer_per_256k.count());
}

QProcessEnvironment compiler_environment() {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(compile_server_socket_variable);
    environment.remove(compile_server_key_variable);
    environment.remove(compile_server_times_variable);
    // Set for the user's own scripts, these make Node.js run code first, open a debugger, read
    // certificates at every start (tens of milliseconds), write coverage or warning files, find
    // modules elsewhere or print its own traces among the compiler's messages: nothing compiling
    // asks for, and each a way for the output to differ from one machine to the next.
    for (const char* const name :
         {"NODE_OPTIONS", "NODE_EXTRA_CA_CERTS", "NODE_V8_COVERAGE", "NODE_REDIRECT_WARNINGS",
          "NODE_DEBUG", "NODE_DEBUG_NATIVE", "NODE_PATH", "NODE_PRESERVE_SYMLINKS",
          "NODE_PENDING_DEPRECATION"}) {
        environment.remove(QString::fromLatin1(name));
    }
    return environment;
}

fs::path node_for_compiler(const fs::path& compiler_folder) {
    const QString node = find_node(compiler_folder);
    return node.isEmpty() ? fs::path() : host::to_path(node);
}

bool holds_compile_server(const fs::path& compiler_folder) {
    std::error_code ignored;
    return fs::is_regular_file(compiler_folder / server_script, ignored);
}

void check_compiler_program(const fs::path& compiler, const std::vector<fs::path>& searched) {
    const fs::path folder = compiler.parent_path();
    const QFileInfo program(host::to_qstring(compiler));
    if (!program.isFile() || !program.isExecutable()) {
        throw host::Error(missing_compiler_message(compiler, searched));
    }
    if (holds_compile_server(folder) && find_node(folder).isEmpty()) {
        throw host::Error("Node.js (`node`) is needed to run the compiler in " +
                          host::to_utf8(folder) + "; install it");
    }
}

CompileServer::CompileServer(fs::path compiler, unsigned workers, ServerTimes times)
    : compiler_(std::move(compiler)), workers_(std::max(workers, 1u)), times_(times) {}

CompileServer::~CompileServer() { stop(); }

void CompileServer::stop() noexcept {
    if (starting_) {
        end_server(*starting_, times_.end);
        starting_.reset();
    }
    if (process_) {
        end_server(*process_, times_.end);
        process_.reset();
    }
    endpoint_.reset();
}

void CompileServer::limit_workers(unsigned workers) {
    if (!started_) {
        workers_ = std::clamp(workers, 1u, workers_);
    }
}

void CompileServer::release() {
    released_ = true;
    started_ = true;
    // Its standard input ending is its word to end.
    for (QProcess* server : {starting_.get(), process_.get()}) {
        if (server != nullptr) {
            server->closeWriteChannel();
        }
    }
    environment_ = compiler_environment();
}

bool CompileServer::restart_if_ended() {
    if (!process_ || restarted_ || released_) {
        return false;
    }
    if (process_->state() != QProcess::NotRunning && !process_->waitForFinished(0)) {
        return false;
    }
    restarted_ = true;
    stop();
    start();
    return true;
}

void CompileServer::launch() {
    if (!started_) {
        started_ = true;
        begin();
    }
}

const QProcessEnvironment& CompileServer::environment() {
    launch();
    settle();
    return environment_;
}

void CompileServer::start() {
    begin();
    settle();
}

void CompileServer::begin() {
    environment_ = compiler_environment();
    const QString node = find_node(compiler_.parent_path());
    if (!holds_compile_server(compiler_.parent_path()) || node.isEmpty()) {
        return;
    }
    std::unique_ptr<ServerEndpoint> endpoint = ServerEndpoint::make();
    if (!endpoint) {
        return;
    }
    const QString address = host::to_qstring(endpoint->address());
    const QString key = fresh_key();

    // Not in its arguments, which every user of the machine may read.
    QProcessEnvironment server_environment = environment_;
    server_environment.insert(compile_server_key_variable, key);
    auto server = std::make_unique<QProcess>();
    server->setProgram(node);
    server->setArguments({host::to_qstring(compiler_.parent_path() / server_script), address,
                          QString::number(workers_)});
    server->setProcessEnvironment(server_environment);
    host::prepare_process_tree(*server, false);
    // Its standard output says when it is ready; its standard input is its lifeline.
    server->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    server->start();
    if (!server->waitForStarted(milliseconds(times_.ready))) {
        return;
    }
    host::hold_process_tree(*server);
    starting_ = std::move(server);
    starting_key_ = key;
    endpoint_ = std::move(endpoint);
}

void CompileServer::settle() {
    if (!starting_ || released_) {
        return;
    }
    std::unique_ptr<QProcess> server = std::move(starting_);
    if (!wait_until_ready(*server, times_.ready) || !endpoint_->secure(server->processId())) {
        end_server(*server, times_.end);
        endpoint_.reset();
        return;
    }
    process_ = std::move(server);
    environment_.insert(compile_server_socket_variable, host::to_qstring(endpoint_->address()));
    environment_.insert(compile_server_key_variable, starting_key_);
    environment_.insert(compile_server_times_variable,
                        QString::fromStdString(client_times(times_)));
}

}  // namespace kpa::compiler
