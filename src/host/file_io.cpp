/*
 * Moves whole files between disk and memory, or from one file to another, in chunks of 64 KiB.
 * Reading passes two gates: is_special turns away a pipe or device by its path, then
 * open_regular_file, on POSIX, judges the descriptor it has opened. Failures leave as Error with a
 * reason mostly taken from errno, which is why errno is cleared before a step and read right after
 * it. Handles close themselves on early exits, while the writing functions close by hand so that a
 * late failure is still reported.
 */
#include "host/file_io.h"

#include <cerrno>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif
#include <system_error>
#include <vector>

#include "host/error.h"
#include "host/paths.h"

namespace kpa::host {

namespace {

constexpr std::size_t chunk_size = 1 << 16;

// Opening a pipe or a device could block for ever or never end: only regular files are read.
bool is_special(const std::filesystem::path& path) {
    // A missing path and a folder both count as not special, so the open that follows fails and
    // supplies the system's reason.
    std::error_code ignored;
    const std::filesystem::file_status status = std::filesystem::status(path, ignored);
    return std::filesystem::exists(status) && !std::filesystem::is_regular_file(status) &&
           !std::filesystem::is_directory(status);
}

const std::string not_regular = "not a regular file";

}  // namespace

FileHandle open_file(const std::filesystem::path& path, const char* mode) {
    errno = 0;
#ifdef _WIN32
    const std::string narrow(mode);
    const std::wstring wide(narrow.begin(), narrow.end());
    return FileHandle(::_wfopen(path.c_str(), wide.c_str()));
#else
    // Close-on-exec from the start: a process started meanwhile on another thread never holds it.
    const std::string closing = std::string(mode) + "e";
    return FileHandle(std::fopen(path.c_str(), closing.c_str()));
#endif
}

FileHandle open_regular_file(const std::filesystem::path& path) {
#ifdef _WIN32
    return open_file(path, "rb");
#else
    errno = 0;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    // O_NONBLOCK stays: it changes nothing for a regular file.
    struct stat info {};
    // The kind is asked of the descriptor, not the path, so swapping the path after the open
    // cannot change the answer.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        const int number = errno == 0 ? EINVAL : errno;
        ::close(fd);
        errno = S_ISREG(info.st_mode) ? number : S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
        return {};
    }
    FileHandle file(::fdopen(fd, "rb"));
    // Once fdopen succeeds the stream owns fd; until then it must be closed here, with errno kept
    // across the close.
    if (!file) {
        const int number = errno;
        ::close(fd);
        errno = number;
    }
    return file;
#endif
}

std::string errno_reason() {
    const int number = errno;
    // A step that failed without setting errno is told as an input/output error, not as success.
    return std::generic_category().message(number == 0 ? EIO : number);
}

std::string read_file_bytes(const std::filesystem::path& path, std::uintmax_t limit) {
    const auto fail = [&path](const std::string& reason) {
        return Error("Cannot read " + to_utf8(path) + ": " + reason);
    };
    if (is_special(path)) {
        throw fail(not_regular);
    }
    const FileHandle file = open_regular_file(path);
    if (!file) {
        throw fail(errno_reason());
    }
    std::string bytes;
    std::vector<char> chunk(chunk_size);
    while (true) {
        errno = 0;
        const std::size_t count = std::fread(chunk.data(), 1, chunk.size(), file.get());
        if (count > 0) {
            // Checked before appending: with a limit of 69999, a 70000-byte file passes its first
            // 65536 bytes and throws at the next 4464.
            if (bytes.size() + count > limit) {
                throw fail("larger than " + std::to_string(limit) + " bytes");
            }
            bytes.append(chunk.data(), count);
        }
        // A short count means the end or an error, and only ferror tells which.
        if (count < chunk.size()) {
            if (std::ferror(file.get())) {
                throw fail(errno_reason());
            }
            return bytes;
        }
    }
}

void write_file_bytes(const std::filesystem::path& path, std::string_view bytes) {
    const auto fail = [&path] {
        return Error("Cannot write " + to_utf8(path) + ": " + errno_reason());
    };
    FileHandle file = open_file(path, "wb");
    if (!file) {
        throw fail();
    }
    errno = 0;
    if (std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size() ||
        std::fflush(file.get()) != 0) {
        throw fail();
    }
    errno = 0;
    // Buffered or delayed writes can still fail at the close; release keeps the deleter from
    // closing the stream a second time.
    if (std::fclose(file.release()) != 0) {
        throw fail();
    }
}

void copy_file_bytes(const std::filesystem::path& from, const std::filesystem::path& to) {
    // The default argument is evaluated at each call, so it reads errno before the message is
    // built.
    const auto fail = [&](const std::string& reason = errno_reason()) {
        return Error("Cannot copy " + to_utf8(from) + " to " + to_utf8(to) + ": " + reason);
    };
    if (is_special(from)) {
        throw fail(not_regular);
    }
    // The source is checked and opened first, so a source that cannot be opened leaves the
    // destination untruncated.
    const FileHandle in = open_regular_file(from);
    if (!in) {
        throw fail();
    }
    FileHandle out = open_file(to, "wb");
    if (!out) {
        throw fail();
    }
    std::vector<char> chunk(chunk_size);
    while (true) {
        errno = 0;
        const std::size_t count = std::fread(chunk.data(), 1, chunk.size(), in.get());
        if (count < chunk.size() && std::ferror(in.get())) {
            throw fail();
        }
        errno = 0;
        if (count > 0 && std::fwrite(chunk.data(), 1, count, out.get()) != count) {
            throw fail();
        }
        if (count < chunk.size()) {
            break;
        }
    }
    errno = 0;
    if (std::fflush(out.get()) != 0 || std::fclose(out.release()) != 0) {
        throw fail();
    }
}

}  // namespace kpa::host
