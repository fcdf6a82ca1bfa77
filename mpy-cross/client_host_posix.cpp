// The compiler program's host on POSIX: a Unix-domain socket in the tool's private folder, the
// peer's user from the socket, Node.js run in place of the program.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "client_host.h"
#include "peer_user.h"

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace kpa::mpy_cross::host {

namespace {

// The running program's path with links resolved; empty when the host cannot tell.
std::string executable_path() {
#if defined(__APPLE__)
    // The first call has no buffer to fill and only sets size to the bytes needed, terminator
    // included, so the second call cannot come up short. That path may still go through links.
    std::uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::string path(size, '\0');
    if (_NSGetExecutablePath(path.data(), &size) != 0) {
        return {};
    }
    // Given a null buffer, realpath allocates the result itself, so it is copied into a string and
    // then freed here.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
        return {};
    }
    std::string result(resolved);
    std::free(resolved);
    return result;
#else
    std::string path(4096, '\0');
    const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
    // readlink neither adds a terminator nor reports truncation. A result that fills all 4096
    // bytes may have been cut off, so it is refused like an error; 4095 is the longest path
    // accepted.
    if (length <= 0 || static_cast<std::size_t>(length) >= path.size()) {
        return {};
    }
    path.resize(static_cast<std::size_t>(length));
    return path;
#endif
}

// Time left for poll, rounded down to whole milliseconds and held at 0 once the deadline has
// passed. The clamp matters because a negative timeout makes poll wait without limit, while 0
// makes it look once and return.
int milliseconds_left(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

// Waits until fd is ready for the events or the deadline passes. A signal restarts the wait with
// the time then left, so interruptions do not extend it. An error or hang-up on the socket also
// counts as ready: the caller's next send or recv finds out which it was.
Transfer wait_for(int fd, short events, Clock::time_point deadline) {
    pollfd watched{fd, events, 0};
    for (;;) {
        const int ready = ::poll(&watched, 1, milliseconds_left(deadline));
        if (ready > 0) {
            return Transfer::done;
        }
        if (ready == 0) {
            return Transfer::timed_out;
        }
        if (errno != EINTR) {
            return Transfer::broken;
        }
    }
}

// Owns the descriptor and closes it when destroyed, so it cannot be copied. Both transfers rely on
// the descriptor being non-blocking: they try first and call wait_for only when the kernel would
// block, which is the only point where the deadline is checked.
class Socket : public Channel {
public:
    explicit Socket(int fd) : fd_(fd) {}
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() override { ::close(fd_); }

    int fd() const { return fd_; }

    // Returns done only once the whole of bytes has been handed to the kernel. The kernel may take
    // part of it, so sent marks where the next attempt starts: if 3000 of 10000 bytes go, the next
    // call offers the 7000 from offset 3000.
    Transfer send(const std::string& bytes, Clock::time_point deadline) override {
#if defined(MSG_NOSIGNAL)
        const int flags = MSG_NOSIGNAL;  // a server gone away must not end this program
#else
        const int flags = 0;  // SO_NOSIGPIPE does it
#endif
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t count = ::send(fd_, bytes.data() + sent, bytes.size() - sent, flags);
            if (count > 0) {
                sent += static_cast<std::size_t>(count);
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (const Transfer waited = wait_for(fd_, POLLOUT, deadline);
                    waited != Transfer::done) {
                    return waited;
                }
            } else if (errno != EINTR) {
                return Transfer::broken;
            }
        }
        return Transfer::done;
    }

    // Fills exactly size bytes or reports why not, so the caller must know the length beforehand.
    // After a timeout or a break, part of the buffer may already be written.
    Transfer receive(char* into, std::size_t size, Clock::time_point deadline) override {
        std::size_t received = 0;
        while (received < size) {
            const ssize_t count = ::recv(fd_, into + received, size - received, 0);
            if (count > 0) {
                received += static_cast<std::size_t>(count);
            } else if (count == 0) {
                // A count of 0 means the peer has closed its side while bytes are still owed, so
                // the message cannot be completed.
                return Transfer::broken;
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (const Transfer waited = wait_for(fd_, POLLIN, deadline);
                    waited != Transfer::done) {
                    return waited;
                }
            } else if (errno != EINTR) {
                return Transfer::broken;
            }
        }
        return Transfer::done;
    }

private:
    int fd_;
};

// For blocking descriptors: a short write moves the pointer on and continues, and a write
// interrupted by a signal is tried again.
bool write_all(int fd, const char* bytes, std::size_t size) {
    while (size > 0) {
        const ssize_t count = ::write(fd, bytes, size);
        if (count > 0) {
            bytes += count;
            size -= static_cast<std::size_t>(count);
        } else if (count < 0 && errno != EINTR) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string_view path_separators() { return "/"; }

// Needs argc of at least 1, since the range starts after the program's name.
std::vector<std::string> arguments(int argc, char** argv) {
    return std::vector<std::string>(argv + 1, argv + argc);
}

std::string executable_folder() {
    const std::string self = executable_path();
    const std::size_t slash = self.rfind('/');
    return slash == std::string::npos ? std::string() : self.substr(0, slash);
}

std::unique_ptr<Channel> connect_to_server(const std::string& endpoint,
                                           Clock::time_point deadline) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must leave room for its terminator, which the copy below includes. An overlong
    // endpoint is refused, as cutting it would name a different socket.
    if (endpoint.empty() || endpoint.size() >= sizeof(address.sun_path)) {
        return nullptr;
    }
    std::memcpy(address.sun_path, endpoint.c_str(), endpoint.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) {
        return nullptr;
    }
    // From here the descriptor has an owner, so each early return below closes it.
    auto socket = std::make_unique<Socket>(fd);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#if defined(SO_NOSIGPIPE)
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
    // A full backlog makes connect wait, for as long as the send timeout allows.
    const int wait = std::max(milliseconds_left(deadline), 1);  // 0 would mean no limit
    // Splits milliseconds into seconds and microseconds: 2500 becomes 2 s and 500000 µs.
    timeval timeout{wait / 1000, (wait % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    // The order matters: connect runs while the socket still blocks, so the send timeout bounds
    // it. Only then does the socket become non-blocking, as Socket expects, and the peer's user is
    // checked before the caller can exchange a byte.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0 || !peer_is_own_user(fd)) {
        return nullptr;
    }
    return socket;
}

std::optional<std::string> read_whole_file(const std::string& path, std::size_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    struct stat info {};
    std::optional<std::string> bytes;
    // The checks are made on the open descriptor, not on the path, so they describe the very file
    // that is read, even if the name is replaced meanwhile.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
        static_cast<std::uint64_t>(info.st_size) <= limit) {
        bytes.emplace();
        char buffer[65536];
        for (;;) {
            const ssize_t count = ::read(fd, buffer, sizeof buffer);
            if (count > 0) {
                bytes->append(buffer, static_cast<std::size_t>(count));
            } else if (count == 0) {
                break;
            } else if (errno != EINTR) {
                bytes.reset();
                break;
            }
        }
    }
    ::close(fd);
    // The file may have grown after fstat, so the limit is applied again to what was read. An
    // empty file gives an empty string, which differs from no result.
    return bytes && bytes->size() <= limit ? bytes : std::nullopt;
}

// With mode 0666 less the umask.
bool write_new_file(const std::string& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        return false;
    }
    const bool written = write_all(fd, bytes.data(), bytes.size());
    // close comes first in the condition so that it runs even after a failed write. Its own
    // failure counts too, since some file systems report a write error only then.
    if (::close(fd) != 0 || !written) {
        ::unlink(path.c_str());
        return false;
    }
    return true;
}

std::string unreadable(const std::string& path) {
    return ::access(path.c_str(), R_OK) == 0 ? std::string() : std::strerror(errno);
}

void print_output(const std::string& bytes) {
    write_all(STDOUT_FILENO, bytes.data(), bytes.size());
}

void print_diagnostics(const std::string& bytes) {
    write_all(STDERR_FILENO, bytes.data(), bytes.size());
}

void fail(const std::string& message) {
    print_diagnostics("mpy-cross: " + message + "\n");
    // Leaves without running destructors or exit handlers. The message is not lost, because it was
    // written straight to the descriptor and not through a stdio buffer.
    std::_Exit(2);
}

// `node` from the PATH, as a developer's build runs it.
void run_node(const std::string& /*folder*/, const std::vector<std::string>& arguments) {
    // The pointers refer to program and to the strings in arguments, which must stay alive and
    // unmoved until execvp. The list ends with a null pointer, as exec requires.
    std::vector<char*> argv;
    std::string program = "node";
    argv.push_back(program.data());
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    ::execvp("node", argv.data());
    // Reached only when execvp has failed, since on success it does not return.
    if (errno == ENOENT) {
        fail("Node.js (`node`) is needed to run this compiler; install it");
    }
    fail(std::string("cannot run Node.js (`node`): ") + std::strerror(errno));
}

}  // namespace kpa::mpy_cross::host
