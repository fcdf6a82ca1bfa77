/*
 * Collects an archive's bytes in a file of its own and puts that file in the save path's place
 * once it is complete. The constructor opens it, libzip then drives serve() through the
 * write_part_file callback, and commit() finishes it; an archive without entries goes through
 * write() instead. path_ and committed_ together tell the destructor whether a file is still to be
 * removed. Errors inside serve() are kept in error_ for libzip to collect, while the constructor,
 * write() and commit() throw through fail_to_write().
 */
#include "archive/archive_part.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string_view>
#include <system_error>

#include "archive/part_files.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif
#ifdef __linux__
#include <fcntl.h>
#include <unistd.h>
#endif

#include "host/error.h"
#include "host/host.h"
#include "host/paths.h"
#include "texts/texts.h"

namespace kpa::archive {

namespace fs = std::filesystem;

namespace {

constexpr int part_token_digits = 12;
constexpr std::size_t write_buffer_size = std::size_t{1} << 20;
// A name already taken this many times in a row is no accident: someone is racing the tool.
constexpr int part_name_attempts = 8;

std::string random_token() {
    std::random_device device;
    std::uint64_t bits = (std::uint64_t{device()} << 32) | device();
    static constexpr std::string_view digits = "0123456789abcdef";
    std::string token;
    for (int i = 0; i < part_token_digits; ++i) {
        token += digits[bits & 0xF];
        bits >>= 4;
    }
    return token;
}

// A name beside the save path for the archive's own file.
fs::path part_name(const fs::path& folder, const std::string& name) {
    return folder /
           host::from_utf8(name + "." + random_token() + std::string(texts::archive_part_suffix));
}

#ifdef __linux__
// A file without a name in `folder`, which a kill takes with it; none where the file system cannot
// make one.
host::FileHandle unnamed_file(const fs::path& folder) {
    // Without O_EXCL, since that flag would forbid giving the file a name by linkat later. The
    // umask narrows 0666 as for a normal new file.
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) {
        return {};
    }
    // On success the stream owns the descriptor and closes it; on failure the descriptor stays
    // open and has to be closed by hand.
    host::FileHandle file(::fdopen(fd, "wb"));
    if (!file) {
        ::close(fd);
    }
    return file;
}

// Gives the unnamed file `file` the name `path`, which must not exist; errno set when it cannot.
bool give_name(std::FILE* file, const fs::path& path) {
    // This entry is a link to the open file, so following it lets linkat name a file that has no
    // path. linkat refuses a name already taken, and EEXIST is left in errno for commit() to try
    // another.
    const std::string own = "/proc/self/fd/" + std::to_string(::fileno(file));
    if (::linkat(AT_FDCWD, own.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        return true;
    }
    // Without /proc, the call itself (which needs the right to read any file: root's).
    return errno != EEXIST &&
           ::linkat(::fileno(file), "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0;
}
#endif

}  // namespace

void fail_to_write(const fs::path& output_path, const std::string& reason) {
    throw host::Error("Cannot write the archive " + host::to_utf8(output_path) + ": " + reason);
}

PartFile::PartFile(const fs::path& output_path, const ArchivePartHook& before_creating,
                   UnnamedFiles unnamed)
    : output_path_(output_path) {
    fs::path folder;
    try {
        // A bare "clock.kpa" has an empty parent path; made absolute first, it yields the current
        // folder.
        folder = fs::absolute(output_path).parent_path();
    } catch (const fs::filesystem_error& error) {
        fail_to_write(output_path, error.code().message());
    }
    const std::string name = host::to_utf8(output_path.filename());
    before_creating_ = before_creating;
    zip_error_init(&error_);
    // What a killed run left here (a part file that had a name), before this run adds its own.
    remove_stale_part_files(folder, current_part_file_judge());
    std::error_code ignored;
    const fs::file_status earlier = fs::status(output_path_, ignored);
#ifdef __linux__
    if (unnamed == UnnamedFiles::where_possible) {
        file_ = unnamed_file(folder);
    }
    if (file_) {
        hold_part_file(file_.get());
        unnamed_ = true;
        folder_ = folder;
        name_ = name;
        std::setvbuf(file_.get(), nullptr, _IOFBF, write_buffer_size);
        // Set at once, since the file has no name to be opened by yet; final_permissions_ stays
        // empty, so commit() changes nothing more.
        if (fs::is_regular_file(earlier)) {
            ::fchmod(::fileno(file_.get()),
                     static_cast<mode_t>(earlier.permissions() & fs::perms::mask));
        }
        return;
    }
#else
    (void)unnamed;
#endif
    // A file it replaces keeps its permission bits, and the name it stands under meanwhile is
    // this user's alone until then; a new one gets the umask's.
    if (fs::is_regular_file(earlier)) {
        final_permissions_ = earlier.permissions() & fs::perms::mask;
    }
    const fs::perms created =
        final_permissions_ ? fs::perms::owner_read | fs::perms::owner_write : fs::perms(0666);
    // Only a taken name is retried, with a fresh token and another call of the hook; another
    // error, or the eighth taken name, ends it. A throw from here skips the destructor, so
    // whatever stands at path_ is not removed.
    for (int attempt = 1;; ++attempt) {
        path_ = part_name(folder, name);
        if (before_creating) {
            before_creating(path_);
        }
        file_ = create_part_file(path_, created);
        if (file_) {
            // libzip writes in small pieces; a large buffer keeps the system calls few.
            std::setvbuf(file_.get(), nullptr, _IOFBF, write_buffer_size);
            break;
        }
        if (errno != EEXIST || attempt == part_name_attempts) {
            fail_to_write(output_path_, host::errno_reason());
        }
    }
}

PartFile::~PartFile() {
    zip_error_fini(&error_);
    // Closed before the removal, which Windows can refuse for an open file. An unnamed file has an
    // empty path_ and vanishes with this close.
    file_.reset();
    if (!committed_ && !path_.empty()) {
        std::error_code ignored;
        fs::remove(path_, ignored);
    }
}

zip_int64_t PartFile::serve(void* data, zip_uint64_t length, zip_source_cmd_t command) {
    switch (command) {
        case ZIP_SOURCE_STAT:
            // libzip reads this pair as an archive that does not exist yet and starts a new one.
            zip_error_set(&error_, ZIP_ER_READ, ENOENT);
            return -1;
        case ZIP_SOURCE_BEGIN_WRITE:
            return 0;
        case ZIP_SOURCE_WRITE:
            errno = 0;
            if (std::fwrite(data, 1, static_cast<std::size_t>(length), file_.get()) != length) {
                return fail(ZIP_ER_WRITE);
            }
            position_ += length;
            // Rewriting earlier bytes does not grow the file: after 100 bytes, a seek to 10 and a
            // write of 4 leave position_ at 14 and size_ at 100.
            size_ = std::max(size_, position_);
            return static_cast<zip_int64_t>(length);
        case ZIP_SOURCE_SEEK_WRITE: {
            const zip_int64_t offset =
                zip_source_seek_compute_offset(position_, size_, data, length, &error_);
            if (offset < 0) {
                return -1;
            }
            errno = 0;
            if (!host::seek_file_to(file_.get(), static_cast<zip_uint64_t>(offset))) {
                return fail(ZIP_ER_SEEK);
            }
            position_ = static_cast<zip_uint64_t>(offset);
            return 0;
        }
        case ZIP_SOURCE_TELL_WRITE:
            return static_cast<zip_int64_t>(position_);
        case ZIP_SOURCE_COMMIT_WRITE:
            errno = 0;
            // Brings out a write error held back in the buffer while libzip can still report it;
            // the rename waits for commit().
            return std::fflush(file_.get()) == 0 ? 0 : fail(ZIP_ER_WRITE);
        case ZIP_SOURCE_ROLLBACK_WRITE:
        case ZIP_SOURCE_REMOVE:
        case ZIP_SOURCE_FREE:
            return 0;  // the file is removed when this object goes
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&error_, data, length);
        case ZIP_SOURCE_SUPPORTS:
            return ZIP_SOURCE_SUPPORTS_WRITABLE;
        default:
            zip_error_set(&error_, ZIP_ER_OPNOTSUPP, 0);
            return -1;
    }
}

// Leaves position_ and size_ alone, so it is not to be mixed with libzip's writes through serve().
void PartFile::write(const char* bytes, std::size_t size) {
    errno = 0;
    if (std::fwrite(bytes, 1, size, file_.get()) != size) {
        fail_to_write(output_path_, host::errno_reason());
    }
}

void PartFile::commit() {
    errno = 0;
    // The bytes go to the disk before the rename does; otherwise a power cut could leave the save
    // path naming an incomplete file.
    if (!host::sync_file_to_disk(file_.get())) {
        fail_to_write(output_path_, host::errno_reason());
    }
#ifdef __linux__
    // Named only now that it is whole, for as long as the rename below takes.
    for (int attempt = 1; unnamed_ && path_.empty(); ++attempt) {
        // Held in a local until the link succeeds: the destructor removes path_, and a taken name
        // belongs to someone else.
        const fs::path path = part_name(folder_, name_);
        if (before_creating_) {
            before_creating_(path);
        }
        errno = 0;
        if (give_name(file_.get(), path)) {
            path_ = path;
        } else if (errno != EEXIST || attempt == part_name_attempts) {
            fail_to_write(output_path_, host::errno_reason());
        }
    }
#endif
    errno = 0;
    if (!keep_part_file(file_.get())) {
        fail_to_write(output_path_, host::errno_reason());
    }
    if (final_permissions_) {
#ifdef _WIN32
        std::error_code ignored;
        fs::permissions(path_, *final_permissions_, fs::perm_options::replace, ignored);
#else
        ::fchmod(::fileno(file_.get()), static_cast<mode_t>(*final_permissions_));
#endif
    }
    // release() keeps the handle from closing the stream again, and the result is checked because
    // closing can still report a write error.
    if (std::fclose(file_.release()) != 0) {
        fail_to_write(output_path_, host::errno_reason());
    }
    std::error_code error;
    fs::rename(path_, output_path_, error);
    if (error) {
        fail_to_write(output_path_, error.message());
    }
    committed_ = true;
    host::sync_to_disk(path_.parent_path());
}

zip_int64_t PartFile::fail(int zip_code) {
    zip_error_set(&error_, zip_code, errno == 0 ? EIO : errno);
    return -1;
}

zip_int64_t write_part_file(void* userdata, void* data, zip_uint64_t length,
                            zip_source_cmd_t command) {
    return static_cast<PartFile*>(userdata)->serve(data, length, command);
}

void write_empty_archive(PartFile& part) {
    // The record's 22 bytes are the signature and zeros: no entries, a directory of size 0 and no
    // comment.
    static constexpr char end_of_central_directory[22] = {'P', 'K', 5, 6};
    part.write(end_of_central_directory, sizeof(end_of_central_directory));
    part.commit();
}

bool is_archive_part_path(const fs::path& path) {
    return path.is_absolute() && is_part_file_name(host::to_utf8(path.filename()));
}

bool is_part_file_name(std::string_view name) {
    const std::string_view suffix = texts::archive_part_suffix;
    // The length check comes first, as the subtractions below would wrap on a shorter name. With
    // the nine characters of ".kpa-part" the minimum is 9 + 12 + 1 = 22.
    if (name.size() < suffix.size() + part_token_digits + 1 || !name.ends_with(suffix)) {
        return false;
    }
    const std::string_view token(name.data() + name.size() - suffix.size() - part_token_digits,
                                 part_token_digits);
    return name[name.size() - suffix.size() - part_token_digits - 1] == '.' &&
           token.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace kpa::archive
