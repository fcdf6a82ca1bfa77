/*
 * Reads a package archive through libzip into memory and refuses it at the first thing that does
 * not fit. The archive is opened first, then its entries are walked in order: each name is
 * checked, the first entry settles the top folder, and each file is read in pieces against one
 * running total. The test for an __init__ file comes last, since it needs the full list. Failures
 * leave as Error, and the owning pointers close the entry and the archive on the way out.
 */
#include "tryout/package_files.h"

#include <zip.h>

#include <cerrno>
#include <cstring>
#include <memory>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "host/error.h"
#include "host/paths.h"
#include "manifest/utf8_text.h"

namespace kpa::tryout {

namespace {

using host::Error;
using host::to_utf8;

// zip_discard closes without writing anything back, which suits an archive that is read and never
// changed.
struct ArchiveCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct EntryCloser {
    void operator()(zip_file_t* entry) const { zip_fclose(entry); }
};

// The text belongs to the zip_error_t, so it is copied into a string before zip_error_fini
// releases it.
std::string zip_reason(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string reason = zip_error_strerror(&error);
    zip_error_fini(&error);
    return reason;
}

// The entry's name if the package may hold it: relative, below the top folder, no `.` or `..`.
bool plain_name(const std::string& name) {
    // The empty test must stand first, because front() on an empty string is undefined.
    if (name.empty() || name.front() == '/' || name.find('\\') != std::string::npos ||
        !manifest::is_utf8(name)) {
        return false;
    }
    std::size_t start = 0;
    // Walks the parts between slashes. An empty part is accepted at the very end alone, the mark
    // of a folder entry: "clock/" gives "clock" and then "" at end 6, the name's size, and passes,
    // while "clock//a" gives "" at end 6 of 8 and is refused. The `<=` lets that last empty part
    // be visited.
    while (start <= name.size()) {
        const std::size_t end = std::min(name.find('/', start), name.size());
        const std::string part = name.substr(start, end - start);
        if ((part.empty() && end != name.size()) || part == "." || part == "..") {
            return false;
        }
        start = end + 1;
    }
    return true;
}

std::unique_ptr<zip_t, ArchiveCloser> open_archive(const std::filesystem::path& archive) {
    const std::string shown = to_utf8(archive);
    int code = 0;
#ifdef _WIN32
    std::unique_ptr<zip_t, ArchiveCloser> zip(
        zip_open(shown.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code));
#else
    // Without waiting on a FIFO, and only a regular file, checked on what was opened.
    const int fd = ::open(shown.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        throw Error("Cannot read the archive " + shown + ": " + std::strerror(errno));
    }
    // Asking the descriptor instead of the path means that the file checked is the file read, even
    // if the path is replaced meanwhile.
    struct stat facts {};
    if (::fstat(fd, &facts) != 0 || !S_ISREG(facts.st_mode)) {
        ::close(fd);
        throw Error("Cannot read the archive " + shown + ": not a regular file");
    }
    // zip_fdopen takes the descriptor over when it succeeds.
    std::unique_ptr<zip_t, ArchiveCloser> zip(zip_fdopen(fd, ZIP_CHECKCONS, &code));
    // On failure the descriptor is still this function's to close; after success closing it here
    // would pull it from under libzip.
    if (!zip) {
        ::close(fd);
    }
#endif
    if (!zip) {
        throw Error("Cannot read the archive " + shown + ": " + zip_reason(code));
    }
    return zip;
}

}  // namespace

PackageFiles read_package_files(const std::filesystem::path& archive) {
    const std::string shown = to_utf8(archive);
    const std::unique_ptr<zip_t, ArchiveCloser> zip = open_archive(archive);
    PackageFiles package;
    std::uint64_t total = 0;
    const zip_int64_t count = zip_get_num_entries(zip.get(), 0);
    // Exactly 65536 entries still pass.
    if (count > most_package_entries) {
        throw Error("The archive " + shown + " holds " + std::to_string(count) +
                    " entries, more than the " + std::to_string(most_package_entries) +
                    " try takes");
    }
    for (zip_int64_t index = 0; index < count; ++index) {
        // The raw flag returns the name's bytes as stored, so plain_name judges them before any
        // conversion by libzip.
        const char* raw = zip_get_name(zip.get(), static_cast<zip_uint64_t>(index), ZIP_FL_ENC_RAW);
        // A null name becomes an empty one, which plain_name refuses.
        const std::string name = raw == nullptr ? std::string() : raw;
        if (!plain_name(name)) {
            throw Error("The archive " + shown +
                        " holds an entry that is not a file of a package: " +
                        manifest::readable_bytes(name));
        }
        const std::size_t slash = name.find('/');
        const std::string top = name.substr(0, slash);
        // A name without a slash lies beside the folder. After "clock/face.mpy", an entry
        // "other/x.py" has the top "other" and is refused.
        if (slash == std::string::npos || (!package.package.empty() && top != package.package)) {
            throw Error("The archive " + shown +
                        " is not one package: it holds entries outside the folder " +
                        (package.package.empty() ? top : package.package) + " (" + name + ")");
        }
        package.package = top;
        // Folder entries have to pass the name checks too, but they are not kept as files.
        if (name.back() == '/') {
            continue;
        }
        const std::unique_ptr<zip_file_t, EntryCloser> entry(
            zip_fopen_index(zip.get(), static_cast<zip_uint64_t>(index), 0));
        if (!entry) {
            throw Error("Cannot read " + name + " in the archive " + shown + ": " +
                        zip_strerror(zip.get()));
        }
        PackageFile file{name, {}};
        // Read by the bytes that come out, not by the size the archive claims.
        char buffer[64 * 1024];
        for (;;) {
            const zip_int64_t got = zip_fread(entry.get(), buffer, sizeof buffer);
            if (got < 0) {
                throw Error("Cannot read " + name + " in the archive " + shown + ": " +
                            zip_file_strerror(entry.get()));
            }
            if (got == 0) {
                break;
            }
            // The total runs over all entries and is tested before the piece is appended, so the
            // kept bytes stay within the limit; exactly 32 MiB is accepted.
            total += static_cast<std::uint64_t>(got);
            if (total > most_package_bytes) {
                throw Error("The archive " + shown + " holds more than " +
                            std::to_string(most_package_bytes / (1024 * 1024)) +
                            " MiB, more than try takes");
            }
            file.bytes.append(buffer, static_cast<std::size_t>(got));
        }
        package.files.push_back(std::move(file));
    }
    // Looks directly below the top folder: "clock/lib/__init__.py" does not make "clock" a
    // package.
    const auto has = [&package](const std::string& name) {
        for (const PackageFile& file : package.files) {
            if (file.name == package.package + "/" + name) {
                return true;
            }
        }
        return false;
    };
    if (package.files.empty() || (!has("__init__.mpy") && !has("__init__.py"))) {
        // The package name is still empty here if the archive had no entries, hence the
        // placeholder.
        throw Error("The archive " + shown + " holds no package: no " +
                    (package.package.empty() ? std::string("PACKAGE") : package.package) +
                    "/__init__.mpy in it");
    }
    return package;
}

}  // namespace kpa::tryout
