#pragma once

#include <QtGlobal>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

// Where the compile server listens, one endpoint per server start, reachable by this user alone:
// on POSIX a Unix-domain socket in a private folder, on Windows a named pipe with a random name.
namespace kpa::compiler {

class ServerEndpoint {
public:
    // A fresh endpoint; none when the host has no place for one (the compiler programs then
    // compile by themselves).
    static std::unique_ptr<ServerEndpoint> make();

    explicit ServerEndpoint(std::filesystem::path address, std::filesystem::path folder = {});
    ServerEndpoint(const ServerEndpoint&) = delete;
    ServerEndpoint& operator=(const ServerEndpoint&) = delete;
    // Removes what it made.
    ~ServerEndpoint();

    // What the server listens on and the compiler programs connect to.
    const std::filesystem::path& address() const { return address_; }

    // Once the server says that it listens: true when the process `server` is the one that
    // listens there and none but this user can reach it. A server it refuses is not used.
    bool secure(qint64 server) const;

private:
    std::filesystem::path address_;
    std::filesystem::path folder_;
};

// The name of a pipe of this machine made from `random`, a proper random source's bytes, so that
// no one can know it before the server has taken it.
std::string pipe_name(std::span<const unsigned char> random);

}  // namespace kpa::compiler
