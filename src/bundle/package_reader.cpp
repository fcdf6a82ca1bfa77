/*
 * Reads a package's sources for the run and holds them to what the plan recorded. The constructor
 * ties the reader to the folder the plan was made of; each source is then opened relative to that
 * folder's handle, and its identity is compared before a byte of it is used. Copying builds on
 * opening, and copying many at once shares the one reader between threads, each copy with its own
 * files and buffer.
 */
#include "bundle/package_reader.h"

#include <array>
#include <cstdio>
#include <system_error>

#include "bundle/at_once.h"
#include "host/error.h"
#include "host/file_io.h"
#include "host/paths.h"

namespace kpa::bundle {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t chunk_size = 1 << 16;

}  // namespace

PackageReader::PackageReader(const BundlePlan& plan)
    : plan_(plan), folder_(plan.folder_path, false) {
    // The empty path asks for the facts of the folder itself; a plan without a recorded identity
    // skips the comparison.
    const host::EntryFacts facts = folder_.facts({});
    if (plan.folder_identity &&
        (host::FileIdentity{facts.device, facts.inode} != *plan.folder_identity)) {
        throw host::Error("The package folder " + host::to_utf8(plan.folder_path) +
                          " was replaced while the run read it; bundle again");
    }
}

host::OpenedFile PackageReader::open(const PlanEntry& entry) const {
    const bool through_link = entry.through_link;
    host::OpenedFile opened;
    try {
        opened = folder_.open_file(relative_source(plan_, entry), through_link);
    } catch (const host::FolderError& error) {
        throw host::FolderError(
            "Cannot read " + host::to_utf8(entry.source_path) + ": " + error.reason(),
            error.reason());
    }
    // Checked on the file already open, so a swap of the name after this point changes nothing. A
    // link entry with no recorded target is refused too.
    if (through_link && (!entry.link_target || opened.identity() != *entry.link_target)) {
        const std::string reason = "the link leads to another file than when the run began";
        throw host::FolderError("Cannot read " + host::to_utf8(entry.source_path) + ": " + reason,
                                reason);
    }
    // What the inspection judged is what ships: a file put in its place since is not.
    if (entry.identity && opened.identity() != *entry.identity) {
        const std::string reason = "it was replaced by another file since the run began";
        throw host::FolderError("Cannot read " + host::to_utf8(entry.source_path) + ": " + reason,
                                reason);
    }
    return opened;
}

void PackageReader::copy(const PlanEntry& entry, const fs::path& to,
                         std::string_view preface) const {
    const host::OpenedFile from = open(entry);
    // Callers pass the errno text as the argument, so it is taken before the removal can change
    // errno.
    const auto fail = [&](const std::string& reason) {
        std::error_code ignored;
        fs::remove(to, ignored);
        throw host::Error("Cannot copy " + host::to_utf8(entry.source_path) + " to " +
                          host::to_utf8(to) + ": " + reason);
    };
    // "x": created afresh, never through whatever stands at `to`.
    host::FileHandle copy = host::open_file(to, "wbx");
    // Not through `fail`, which removes `to`: here that file may have stood there before and is
    // not this copy's.
    if (!copy) {
        const std::string reason = host::errno_reason();
        throw host::Error("Cannot copy " + host::to_utf8(entry.source_path) + " to " +
                          host::to_utf8(to) + ": " + reason);
    }
    // Each piece goes from one file to the other in a call each, not through the streams' buffers.
    std::setvbuf(from.file.get(), nullptr, _IONBF, 0);
    std::setvbuf(copy.get(), nullptr, _IONBF, 0);
    if (!preface.empty() &&
        std::fwrite(preface.data(), 1, preface.size(), copy.get()) != preface.size()) {
        fail(host::errno_reason());
    }
    std::array<char, chunk_size> chunk;
    while (true) {
        const std::size_t count = std::fread(chunk.data(), 1, chunk.size(), from.file.get());
        if (count < chunk.size() && std::ferror(from.file.get())) {
            fail(host::errno_reason());
        }
        if (count > 0 && std::fwrite(chunk.data(), 1, count, copy.get()) != count) {
            fail(host::errno_reason());
        }
        // A short read without an error is the end: 100000 bytes come as 65536 and 34464, and
        // exactly 65536 need a second read of 0.
        if (count < chunk.size()) {
            break;
        }
    }
    if (std::fflush(copy.get()) != 0) {
        fail(host::errno_reason());
    }
    // Released first, so that the handle does not close the stream a second time.
    if (std::fclose(copy.release()) != 0) {
        fail(host::errno_reason());
    }
}

void PackageReader::copy_all(const std::vector<Copy>& copies) const {
    for_each_at_once(copies.size(), threads_for(copies.size()), [&](std::size_t at) {
        copy(*copies[at].entry, copies[at].to, copies[at].preface);
    });
}

}  // namespace kpa::bundle
