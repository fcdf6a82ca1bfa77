/*
 * Has one source compiled by the running server and stores the result beside it. compile_served
 * reads the source, connects, and hands a LocalChannel to mpy_cross::ask, which carries out the
 * exchange through send and receive. Waits are cut into short slices, with give_up and the
 * deadline looked at between them, since no event loop runs here. A step that fails gives none
 * instead of throwing, except that an answer without compiled bytes is passed on as it is.
 */
#include "compiler/served_compile.h"

#include <QFile>
#include <QLocalSocket>
#include <algorithm>
#include <chrono>
#include <utility>

#include "compiler/served_peer.h"
#include "host/error.h"
#include "host/file_io.h"
#include "host/paths.h"

namespace kpa::compiler {

namespace fs = std::filesystem;
using mpy_cross::Clock;
using mpy_cross::Transfer;

namespace {

// The longest single wait, so that a compile no longer wanted ends within one of them.
constexpr std::chrono::milliseconds slice{50};

// With 120 ms left this gives 50, with 30 left it gives 30. A passed deadline gives 0 and not a
// negative number, which Qt's wait functions would take as no time limit.
int wait_before(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::clamp(left, std::chrono::milliseconds(0), slice).count());
}

// A connected QLocalSocket used from one thread without an event loop, each wait a short one.
class LocalChannel final : public mpy_cross::Channel {
public:
    // Both arguments are kept as references, so the socket and give_up must outlive the channel.
    LocalChannel(QLocalSocket& socket, const std::function<bool()>& give_up)
        : socket_(socket), give_up_(give_up) {}

    Transfer send(const std::string& bytes, Clock::time_point deadline) override {
        const auto size = static_cast<qint64>(bytes.size());
        // write only puts the bytes in the socket's buffer; the loop below drives them out, as
        // there is no event loop to do it.
        if (socket_.write(bytes.data(), size) != size) {
            return Transfer::broken;
        }
        while (socket_.bytesToWrite() > 0) {
            if (const Transfer waited = wait(deadline); waited != Transfer::done) {
                return waited;
            }
            // The result is not needed: the next round sees from the buffer and the socket's state
            // whether to go on.
            socket_.waitForBytesWritten(wait_before(deadline));
        }
        return Transfer::done;
    }

    Transfer receive(char* into, std::size_t size, Clock::time_point deadline) override {
        std::size_t received = 0;
        for (;;) {
            // Reading comes before the checks, so bytes that have already arrived are taken even
            // when the deadline has just passed. The count adds up over rounds until exactly size
            // bytes are in.
            const qint64 count =
                socket_.read(into + received, static_cast<qint64>(size - received));
            if (count < 0) {
                return Transfer::broken;
            }
            received += static_cast<std::size_t>(count);
            if (received == size) {
                return Transfer::done;
            }
            if (const Transfer waited = wait(deadline); waited != Transfer::done) {
                return waited;
            }
            socket_.waitForReadyRead(wait_before(deadline));
        }
    }

private:
    // Whether another wait is worth it.
    Transfer wait(Clock::time_point deadline) const {
        // A closed connection counts as broken only when no received bytes are left to read.
        if (socket_.state() != QLocalSocket::ConnectedState && socket_.bytesAvailable() == 0) {
            return Transfer::broken;
        }
        // Giving up looks like a lost connection to the caller, and is asked before the clock, so
        // it wins when the deadline has passed as well.
        if (give_up_()) {
            return Transfer::broken;
        }
        return Clock::now() >= deadline ? Transfer::timed_out : Transfer::done;
    }

    QLocalSocket& socket_;
    const std::function<bool()>& give_up_;
};

bool connect(QLocalSocket& socket, const QString& address, Clock::time_point deadline,
             const std::function<bool()>& give_up) {
    socket.connectToServer(address);
    // The attempt may already be settled when connectToServer returns, and then the loop is
    // skipped and the state below decides.
    while (socket.state() == QLocalSocket::ConnectingState) {
        if (give_up() || Clock::now() >= deadline) {
            return false;
        }
        socket.waitForConnected(wait_before(deadline));
    }
    // The server's owner is checked before the channel is handed to ask, so nothing is sent to a
    // server that fails the check.
    return socket.state() == QLocalSocket::ConnectedState &&
           served_by_own_user(socket.socketDescriptor());
}

// As the compiler program writes it: a new file with the usual mode, or none at all.
bool write_new_file(const fs::path& path, const std::string& bytes) {
    QFile file(host::to_qstring(path));
    // NewOnly makes the open fail when something already stands at the path, a symbolic link
    // included, so nothing is overwritten or written through.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        return false;
    }
    const bool written = file.write(bytes.data(), static_cast<qint64>(bytes.size())) ==
                             static_cast<qint64>(bytes.size()) &&
                         file.flush();
    file.close();
    // written holds the outcome of write and flush from before the close, while error() adds a
    // failure of the close itself. A partial file is removed so that it cannot pass for a finished
    // .mpy.
    if (!written || file.error() != QFileDevice::NoError) {
        file.remove();
        return false;
    }
    return true;
}

}  // namespace

std::optional<mpy_cross::Answer> compile_served(const ServedAt& at, const fs::path& source,
                                                const std::function<bool()>& give_up) {
    // QFile and the embedded name carry UTF-8 alone: the program takes any other path.
    const std::string name = host::to_utf8(source.filename());
    // Bytes that are not valid UTF-8 become replacement characters in the QString, so such a path
    // comes back different from the round trip.
    if (QString::fromStdString(host::to_utf8(source)).toStdString() != host::to_utf8(source) ||
        name.empty()) {
        return std::nullopt;
    }
    std::string text;
    try {
        text = host::read_file_bytes(source, mpy_cross::source_limit);
    } catch (const host::Error&) {
        // The program says why in its own words.
        return std::nullopt;
    }
    // The clock starts after the source is read. Connecting and ask share this one deadline, so a
    // slow connection leaves less time in the queue.
    const Clock::time_point queue_deadline = Clock::now() + at.waits.queue;
    QLocalSocket socket;
    if (!connect(socket, at.address, queue_deadline, give_up)) {
        return std::nullopt;
    }
    LocalChannel channel(socket, give_up);
    std::optional<mpy_cross::Answer> answer =
        mpy_cross::ask(channel, at.waits, queue_deadline, at.key, name, text);
    // The connection is dropped before the output is written, so a slow disk does not hold it
    // open.
    socket.abort();
    const fs::path compiled = host::from_utf8(mpy_cross::compiled_path(host::to_utf8(source)));
    // An answer without compiled bytes writes no file and is still returned. A file that cannot be
    // written turns the answer into none, just as if the server had not been reached.
    if (answer && answer->compiled && !write_new_file(compiled, *answer->compiled)) {
        return std::nullopt;
    }
    return answer;
}

// With posix set, 256 becomes 0, 257 becomes 1 and -1 becomes 255; otherwise the status stays as
// it is. The unsigned cast makes the mask work on the plain bit pattern of a negative status.
int program_status(std::int32_t status, bool posix) {
    return posix ? static_cast<int>(static_cast<std::uint32_t>(status) & 0xffu)
                 : static_cast<int>(status);
}

}  // namespace kpa::compiler
