/*
 * Compresses the content of one opened file into a raw deflate stream on disk and returns its CRC,
 * both sizes and the facts taken at opening. Data moves in 64 KiB pieces from the input through
 * the checksum and zlib into the output file. Failures leave by exception, and the output's guard
 * then deletes what was written, so a stream remains only when `keep()` was reached. That call has
 * to come last, after the size read has been compared with the facts.
 */
#include "archive/deflated_file.h"

#include <zlib.h>

#include <array>
#include <cstdio>
#include <string>
#include <system_error>

#include "archive/deflate_settings.h"
#include "host/error.h"
#include "host/file_io.h"
#include "host/paths.h"

namespace kpa::archive {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t chunk = 64 * 1024;

class Deflater {
public:
    Deflater() {
        // Negative window bits give a bare deflate stream, without zlib's header and trailer,
        // which is the form a zip entry holds. Changing any of these parameters can change the
        // bytes produced.
        if (deflateInit2(&stream_, deflate_level, Z_DEFLATED, -MAX_WBITS, deflate_memory_level,
                         Z_DEFAULT_STRATEGY) != Z_OK) {
            throw host::Error("Cannot start compressing: out of memory");
        }
    }
    // zlib's internal state points back to the `z_stream` it was set up with, so the object must
    // stay at its address.
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;
    ~Deflater() { deflateEnd(&stream_); }

    z_stream& stream() { return stream_; }

private:
    z_stream stream_{};
};

// The file `to` stays only once complete.
class NewFile {
public:
    // The `x` in the mode asks for exclusive creation: a file already at `path` makes the opening
    // fail, so the destructor does not remove something that was there before.
    explicit NewFile(const fs::path& path) : path_(path), file_(host::open_file(path, "wbx")) {
        if (!file_) {
            throw host::Error("Cannot create " + host::to_utf8(path) + ": " + host::errno_reason());
        }
    }
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;
    // A handle still held here means `keep()` was not reached. The file is closed before it is
    // removed because Windows refuses to delete an open one, and the error code keeps the
    // destructor from throwing.
    ~NewFile() {
        if (file_) {
            file_.reset();
            std::error_code ignored;
            fs::remove(path_, ignored);
        }
    }

    void write(const unsigned char* bytes, std::size_t size) {
        if (std::fwrite(bytes, 1, size, file_.get()) != size) {
            fail();
        }
    }
    void keep() {
        // Closing flushes what stdio still buffers, so a full disk may show up only here.
        // `release()` has already emptied the handle, which makes the destructor skip its removal;
        // a failed close must therefore remove the file itself.
        if (std::fclose(file_.release()) != 0) {
            std::error_code ignored;
            fs::remove(path_, ignored);
            throw host::Error("Cannot write " + host::to_utf8(path_) + ": " + host::errno_reason());
        }
    }

private:
    [[noreturn]] void fail() const {
        throw host::Error("Cannot write " + host::to_utf8(path_) + ": " + host::errno_reason());
    }

    fs::path path_;
    host::FileHandle file_;
};

}  // namespace

DeflatedFile deflate_file(const FileOpener& open, const fs::path& to,
                          const std::atomic<bool>& stop) {
    host::OpenedFile opened = open();
    DeflatedFile result;
    result.deflated = to;
    result.facts = opened.facts;
    NewFile output(to);
    Deflater deflater;
    z_stream& stream = deflater.stream();
    std::array<unsigned char, chunk> in{};
    std::array<unsigned char, chunk> out{};
    uLong crc = crc32(0L, Z_NULL, 0);
    for (bool end = false; !end;) {
        if (stop) {
            throw host::Error("stopped");
        }
        const std::size_t count = std::fread(in.data(), 1, in.size(), opened.file.get());
        if (count < in.size() && std::ferror(opened.file.get())) {
            throw host::Error("Cannot read the file to compress: " + host::errno_reason());
        }
        // A short read marks the end. Content of exactly 128 KiB is read as 65536, 65536 and 0
        // bytes, and the empty third pass is the one that finishes the stream; an empty file needs
        // just that pass.
        end = count < in.size();
        result.size += count;
        crc = crc32(crc, in.data(), static_cast<uInt>(count));
        stream.next_in = in.data();
        stream.avail_in = static_cast<uInt>(count);
        const int flush = end ? Z_FINISH : Z_NO_FLUSH;
        // A full output buffer may mean that zlib holds more, so it is called again until it
        // leaves room. By then it has also taken in the whole input piece, and `in` can be
        // refilled.
        do {
            stream.next_out = out.data();
            stream.avail_out = static_cast<uInt>(out.size());
            deflate(&stream, flush);
            const std::size_t made = out.size() - stream.avail_out;
            output.write(out.data(), made);
            result.compressed_size += made;
        } while (stream.avail_out == 0);
    }
    // What was read is what the facts say, or the file changed while it was read.
    if (result.size != opened.facts.size) {
        throw host::Error("it changed while the run read it");
    }
    output.keep();
    result.crc = static_cast<std::uint32_t>(crc);
    return result;
}

}  // namespace kpa::archive
