#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>

#include "host/confined_folder.h"

// A file's content deflated ahead of the archive, as the archive writer deflates it, so that the
// work is done while something else (the compiles) runs and the archive only copies it in.
namespace kpa::archive {

using FileOpener = std::function<host::OpenedFile()>;

struct DeflatedFile {
    std::filesystem::path deflated;  // the raw deflate stream
    std::uint32_t crc = 0;           // of the content
    std::uint64_t size = 0;          // of the content
    std::uint64_t compressed_size = 0;
    host::EntryFacts facts;  // of the file read, as it was opened
};

// Reads what `open` gives and writes its deflate stream to the new file `to` (which must not
// exist). Throws Error for a file that cannot be read or changed size while it was read, for `to`
// that cannot be written (and removes it), and Error too once `stop` is set.
DeflatedFile deflate_file(const FileOpener& open, const std::filesystem::path& to,
                          const std::atomic<bool>& stop);

}  // namespace kpa::archive
