#include "archive/archive.h"

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "archive/archive_part.h"
#include "archive/deflate_settings.h"
#include "host/confined_folder.h"
#include "host/error.h"
#include "host/file_io.h"
#include "host/folder_walk.h"
#include "host/host.h"
#include "host/interrupt.h"
#include "host/paths.h"
#include "texts/texts.h"

namespace kpa::archive {

namespace {

namespace fs = std::filesystem;

// The range a ZIP entry's date can hold: 1980-01-01 to 2107-12-31 23:59:58.
constexpr std::int64_t earliest_entry_time = 315532800;
constexpr std::int64_t latest_entry_time = 4354819198;

// An entry's time in the MS-DOS fields of the ZIP format, read in UTC so that the archive does not
// depend on the time zone of the machine that made it.
struct DosTime {
    zip_uint16_t time = 0;
    zip_uint16_t date = 0;
};

DosTime dos_time_utc(std::int64_t seconds) {
    using namespace std::chrono;
    const sys_seconds moment{std::chrono::seconds(seconds)};
    const sys_days day = floor<days>(moment);
    const year_month_day date(day);
    const hh_mm_ss time(moment - day);
    return {static_cast<zip_uint16_t>((time.hours().count() << 11) | (time.minutes().count() << 5) |
                                      (time.seconds().count() / 2)),
            static_cast<zip_uint16_t>(((static_cast<int>(date.year()) - 1980) << 9) |
                                      (static_cast<unsigned>(date.month()) << 5) |
                                      static_cast<unsigned>(date.day()))};
}

// The first file that could not be read while libzip wrote the archive, so the error can name it.
struct ReadFailure {
    std::string file;
    std::string reason;
    // What the progress callback threw (a stop, say): it cannot pass through libzip.
    std::exception_ptr stopped;
};

// One file's content, opened only while libzip writes its entry and read in the pieces it asks
// for, so no file is ever held whole in memory.
struct FileSource {
    fs::path path;
    // The file's place as the progress names it.
    fs::path shown_path;
    FileOpener open;
    const DeflatedFile* deflated = nullptr;
    host::FileIdentity identity;
    zip_uint64_t size = 0;
    std::time_t mtime = 0;
    zip_uint32_t mode = 0;
    ReadFailure* failure = nullptr;
    const Progress* progress = nullptr;
    std::size_t index = 0;
    const std::size_t* total = nullptr;
    host::FileHandle file;
    zip_error_t error{};

    FileSource() { zip_error_init(&error); }
    ~FileSource() { zip_error_fini(&error); }
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    zip_int64_t fail(int zip_code, const std::string& reason) {
        if (failure->file.empty()) {
            failure->file = host::to_utf8(path);
            failure->reason = reason;
        }
        zip_error_set(&error, zip_code, 0);
        return -1;
    }
};

zip_int64_t read_file_source(void* userdata, void* data, zip_uint64_t length,
                             zip_source_cmd_t command) {
    auto& source = *static_cast<FileSource*>(userdata);
    switch (command) {
        case ZIP_SOURCE_OPEN:
            try {
                if (*source.progress) {
                    (*source.progress)(source.shown_path, source.index, *source.total);
                }
            } catch (...) {
                source.failure->stopped = std::current_exception();
                zip_error_set(&source.error, ZIP_ER_CANCELLED, 0);
                return -1;
            }
            if (source.deflated != nullptr) {
                // The run's own file, in its private work folder.
                source.file = host::open_file(source.deflated->deflated, "rb");
                if (!source.file) {
                    return source.fail(ZIP_ER_OPEN, host::errno_reason());
                }
                std::setvbuf(source.file.get(), nullptr, _IONBF, 0);
                return 0;
            }
            try {
                host::OpenedFile opened = source.open();
                // What the entry's size and mode were taken from, and nothing else.
                if (opened.identity() != source.identity || opened.facts.size != source.size) {
                    return source.fail(ZIP_ER_CHANGED, "it changed while the run read it");
                }
                source.file = std::move(opened.file);
            } catch (const host::FolderError& error) {
                return source.fail(ZIP_ER_OPEN, error.reason());
            }
            // libzip asks for whole buffers: read straight into them, no copy through stdio's.
            std::setvbuf(source.file.get(), nullptr, _IONBF, 0);
            return 0;
        case ZIP_SOURCE_READ: {
            const auto wanted = static_cast<std::size_t>(std::min<zip_uint64_t>(length, 1U << 30));
            errno = 0;
            const std::size_t count = std::fread(data, 1, wanted, source.file.get());
            if (count < wanted && std::ferror(source.file.get())) {
                return source.fail(ZIP_ER_READ, host::errno_reason());
            }
            return static_cast<zip_int64_t>(count);
        }
        case ZIP_SOURCE_CLOSE:
            source.file.reset();
            return 0;
        case ZIP_SOURCE_STAT: {
            auto* stat = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &source.error);
            if (stat == nullptr) {
                return -1;
            }
            zip_stat_init(stat);
            stat->size = source.size;
            stat->mtime = source.mtime;
            stat->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
            if (source.deflated != nullptr) {
                // Already the entry's deflate stream: libzip copies it in as it is.
                stat->comp_method = ZIP_CM_DEFLATE;
                stat->comp_size = source.deflated->compressed_size;
                stat->crc = source.deflated->crc;
                stat->valid |= ZIP_STAT_COMP_METHOD | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC;
            }
            return sizeof(*stat);
        }
        case ZIP_SOURCE_GET_FILE_ATTRIBUTES: {
            // What libzip's own file source records: the Unix file type and permission bits.
            auto* attributes =
                ZIP_SOURCE_GET_ARGS(zip_file_attributes_t, data, length, &source.error);
            if (attributes == nullptr) {
                return -1;
            }
            attributes->valid |=
                ZIP_FILE_ATTRIBUTES_HOST_SYSTEM | ZIP_FILE_ATTRIBUTES_EXTERNAL_FILE_ATTRIBUTES;
            attributes->host_system = ZIP_OPSYS_UNIX;
            attributes->external_file_attributes = source.mode << 16;
            return sizeof(*attributes);
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&source.error, data, length);
        case ZIP_SOURCE_FREE:
            return 0;  // the sources are owned by zip_folder
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(
                ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_GET_FILE_ATTRIBUTES, -1);
        default:
            zip_error_set(&source.error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
    }
}

struct ZipDiscard {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};

std::time_t to_time_t(fs::file_time_type time) {
    const auto system_time = std::chrono::file_clock::to_sys(time);
    return std::chrono::system_clock::to_time_t(
        std::chrono::floor<std::chrono::seconds>(system_time));
}

}  // namespace

FileOpener path_opener(const fs::path& path) {
    return [path] {
        // Through the folder's handle, so that each host gives the file's facts from the file
        // itself and a pipe or device in its place is refused rather than read.
        const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
        return host::ConfinedFolder(folder).open_file(path.filename(), true);
    };
}

namespace {

// One archive being written: where it goes, which files it takes, and what libzip still reads.
struct ArchiveWrite {
    std::string file_name;
    fs::path output_path;
    bool filtering = false;
    std::vector<std::string> include_paths;
    std::vector<std::string> exclude_paths;
    ArchiveStyle style;
    ReadFailure read_failure;
    Progress progress;
    std::size_t total = 0;
    StageOutput lines;
    // Declared before the archive so they outlive it: libzip reads them until it is closed.
    std::vector<std::unique_ptr<FileSource>> sources;
    std::unique_ptr<PartFile> part;
    std::unique_ptr<zip_t, ZipDiscard> archive;
};

void open_archive(ArchiveWrite& write, const ArchivePartHook& before_creating) {
    std::error_code ignored;
    if (fs::is_directory(write.output_path, ignored)) {
        fail_to_write(write.output_path, "a folder has that name");
    }
    write.part = std::make_unique<PartFile>(write.output_path, before_creating);
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* target = zip_source_function_create(write_part_file, write.part.get(), &error);
    if (target != nullptr) {
        write.archive.reset(zip_open_from_source(target, ZIP_CREATE | ZIP_TRUNCATE, &error));
        if (!write.archive) {
            zip_source_free(target);
        }
    }
    if (!write.archive) {
        const std::string reason = zip_error_strerror(&error);
        zip_error_fini(&error);
        fail_to_write(write.output_path, reason);
    }
}

[[noreturn]] void fail_on_entry(ArchiveWrite& write, const fs::path& file_path) {
    throw host::Error("Cannot add " + host::to_utf8(file_path) + " to the archive " +
                      host::to_utf8(write.output_path) + ": " + zip_strerror(write.archive.get()));
}

// The file `open` gives, under `entry_name`; `file_path` names it in messages, `shown_path` in
// the progress. `time`, when given, is the entry's time in place of the file's.
void add_file(ArchiveWrite& write, const fs::path& file_path, const std::string& entry_name,
              const FileOpener& open, const fs::path& shown_path,
              std::optional<fs::file_time_type> time = std::nullopt,
              const DeflatedFile* deflated = nullptr) {
    auto source = std::make_unique<FileSource>();
    source->path = file_path;
    source->shown_path = shown_path;
    source->failure = &write.read_failure;
    source->progress = &write.progress;
    source->index = write.sources.size();
    source->total = &write.total;
    {
        // Only its facts for now: the content is read when libzip writes the entry. What was
        // deflated ahead is taken only while the file is still the one it was read from.
        const host::EntryFacts facts = open().facts;
        if (deflated != nullptr &&
            (deflated->facts.device != facts.device || deflated->facts.inode != facts.inode ||
             deflated->facts.size != facts.size || deflated->facts.modified != facts.modified)) {
            deflated = nullptr;
        }
        source->identity = {facts.device, facts.inode};
        source->size = facts.size;
        source->mtime = to_time_t(time.value_or(facts.modified));
        // Permission bits alone: a setuid, setgid or sticky bit never reaches an unpacker.
        fs::perms permissions = facts.permissions & static_cast<fs::perms>(0777);
        if (write.style.source_date) {
            const bool executable = (permissions & (fs::perms::owner_exec | fs::perms::group_exec |
                                                    fs::perms::others_exec)) != fs::perms::none;
            permissions = executable ? static_cast<fs::perms>(0755) : static_cast<fs::perms>(0644);
            source->mtime = static_cast<std::time_t>(std::clamp<std::int64_t>(
                std::min<std::int64_t>(source->mtime, *write.style.source_date),
                earliest_entry_time, latest_entry_time));
        }
        source->mode = 0100000 | static_cast<zip_uint32_t>(permissions);
    }
    source->open = open;
    source->deflated = deflated;
    zip_t* archive = write.archive.get();
    zip_source_t* data = zip_source_function(archive, read_file_source, source.get());
    if (data == nullptr) {
        fail_on_entry(write, file_path);
    }
    const zip_int64_t index = zip_file_add(archive, entry_name.c_str(), data, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
        zip_source_free(data);
        fail_on_entry(write, file_path);
    }
    const std::time_t mtime = source->mtime;
    write.sources.push_back(std::move(source));
    if (zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE,
                                 static_cast<zip_uint32_t>(deflate_level)) != 0) {
        fail_on_entry(write, file_path);
    }
    if (write.style.source_date) {
        // libzip would write the time as the local clock shows it.
        const DosTime stamp = dos_time_utc(mtime);
        if (zip_file_set_dostime(archive, static_cast<zip_uint64_t>(index), stamp.time, stamp.date,
                                 0) != 0) {
            fail_on_entry(write, file_path);
        }
    }
}

// The walk's folders as they come: each one's files are added before the next folder is listed.
void add_tree(ArchiveWrite& write, const fs::path& root) {
    const host::WalkOrder order =
        write.style.source_date ? host::WalkOrder::by_name : write.style.order;
    host::walk_top_down(
        root, host::UnlistableFolder::fail, {},
        [&write](const host::WalkedFolder& walked) {
            for (const fs::path& file_path : walked.files) {
                const std::string file_text = host::to_utf8(file_path);
                if (!write.filtering || should_include(file_text, write.include_paths,
                                                       write.exclude_paths)) {
                    write.lines.say("------save------\n");
                    add_file(write, file_path,
                             write.file_name + "/" + walked.relative +
                                 host::to_utf8(file_path.filename()),
                             path_opener(file_path), file_path);
                }
                write.lines.say(file_text + "\n");
            }
        },
        order);
}

// The entries in their order; what is not shipped is only named.
void add_listed(ArchiveWrite& write, const std::vector<ArchiveEntry>& entries) {
    for (const ArchiveEntry& entry : entries) {
        if (entry.shipped) {
            write.lines.say("------save------\n");
            add_file(write, entry.file, entry.name,
                     entry.open ? entry.open : path_opener(entry.file),
                     entry.shown.empty() ? entry.file : entry.shown, entry.time, entry.deflated);
        }
        write.lines.say(host::to_utf8(entry.file) + "\n");
    }
}

// Asked by libzip while it writes: a stop signal ends the write, and the part file goes.
int cancel_on_stop_signal(zip_t* /*archive*/, void* /*unused*/) {
    return host::stop_signal() != 0 ? 1 : 0;
}

void close_archive(ArchiveWrite& write) {
    if (write.sources.empty()) {
        write.archive.reset();
        host::stop_if_signalled();
        write_empty_archive(*write.part);
        return;
    }
    write.total = write.sources.size();
    zip_register_cancel_callback_with_state(write.archive.get(), cancel_on_stop_signal, nullptr,
                                            nullptr);
    if (zip_close(write.archive.get()) == 0) {
        write.archive.release();  // zip_close has freed it
        write.part->commit();
        return;
    }
    if (write.read_failure.stopped) {
        std::rethrow_exception(write.read_failure.stopped);
    }
    host::stop_if_signalled();
    if (!write.read_failure.file.empty()) {
        throw host::Error("Cannot read " + write.read_failure.file + ": " +
                          write.read_failure.reason);
    }
    fail_to_write(write.output_path, zip_strerror(write.archive.get()));
}

}  // namespace

std::optional<std::int64_t> parse_source_date_epoch(std::optional<std::string_view> value) {
    if (!value || value->empty()) {
        return std::nullopt;
    }
    std::int64_t seconds = 0;
    const char* const end = value->data() + value->size();
    const auto [stop, error] = std::from_chars(value->data(), end, seconds);
    if (error != std::errc() || stop != end) {
        throw host::Error(
            "SOURCE_DATE_EPOCH must be a whole number of seconds since 1970-01-01, not \"" +
            std::string(*value) + "\"");
    }
    return seconds;
}

ArchiveStyle archive_style_from_environment(host::WalkOrder order) {
    const char* const value = std::getenv("SOURCE_DATE_EPOCH");
    return {order, parse_source_date_epoch(
                       value == nullptr ? std::nullopt : std::optional<std::string_view>(value))};
}

void zip_folder(const std::string& file_name, const fs::path& folder_path,
                const fs::path& output_path, const PathList& include_paths,
                const PathList& exclude_paths, const Progress& progress, host::WalkOrder order,
                const ArchivePartHook& before_creating, const StageOutput& lines) {
    zip_folder(file_name, folder_path, output_path, include_paths, exclude_paths,
               archive_style_from_environment(order), progress, before_creating, lines);
}

void zip_entries(const std::vector<ArchiveEntry>& entries, const fs::path& output_path,
                 const ArchiveStyle& style, const Progress& progress,
                 const ArchivePartHook& before_creating, const StageOutput& lines) {
    ArchiveWrite write;
    write.lines = lines;
    write.output_path = output_path;
    write.progress = progress;
    write.style = style;
    open_archive(write, before_creating);
    add_listed(write, entries);
    close_archive(write);
}

std::size_t count_archive_entries(const fs::path& path) {
    int code = 0;
    std::unique_ptr<zip_t, ZipDiscard> archive(
        zip_open(host::to_utf8(path).c_str(), ZIP_RDONLY, &code));
    if (!archive) {
        zip_error_t error;
        zip_error_init_with_code(&error, code);
        const std::string reason = zip_error_strerror(&error);
        zip_error_fini(&error);
        throw host::Error("Cannot read the archive " + host::to_utf8(path) + ": " + reason);
    }
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    return count < 0 ? 0 : static_cast<std::size_t>(count);
}

void zip_folder(const std::string& file_name, const fs::path& folder_path,
                const fs::path& output_path, const PathList& include_paths,
                const PathList& exclude_paths, const ArchiveStyle& style, const Progress& progress,
                const ArchivePartHook& before_creating, const StageOutput& lines) {
    fs::path root;
    try {
        // The same lexical form as the rule paths, so the two compare as texts.
        root = host::from_utf8(
            normalise_path(host::to_utf8(fs::absolute(folder_path)), host::host_path_style()));
    } catch (const fs::filesystem_error& error) {
        throw host::Error("Cannot read the folder " + host::to_utf8(folder_path) + ": " +
                          error.code().message());
    }
    ArchiveWrite write;
    write.file_name = file_name;
    write.output_path = output_path;
    write.progress = progress;
    write.style = style;
    write.lines = lines;
    write.filtering = include_paths && !include_paths->empty();
    if (write.filtering) {
        write.include_paths = *include_paths;
        write.exclude_paths = exclude_paths.value_or(std::vector<std::string>{});
    }
    open_archive(write, before_creating);
    add_tree(write, root);
    close_archive(write);
}

}  // namespace kpa::archive
