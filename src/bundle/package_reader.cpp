#include "bundle/package_reader.h"

#include <cstdio>
#include <system_error>
#include <vector>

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
    const EntryFacts facts = folder_.facts({});
    if (plan.folder_identity &&
        (FileIdentity{facts.device, facts.inode} != *plan.folder_identity)) {
        throw Error("The package folder " + to_utf8(plan.folder_path) +
                    " was replaced while the run read it; bundle again");
    }
}

OpenedFile PackageReader::open(const PlanEntry& entry) const {
    const bool through_link = entry.through_link;
    OpenedFile opened;
    try {
        opened = folder_.open_file(relative_source(plan_, entry), through_link);
    } catch (const FolderError& error) {
        throw FolderError("Cannot read " + to_utf8(entry.source_path) + ": " + error.reason(),
                          error.reason());
    }
    if (through_link && (!entry.link_target || opened.identity() != *entry.link_target)) {
        const std::string reason = "the link leads to another file than when the run began";
        throw FolderError("Cannot read " + to_utf8(entry.source_path) + ": " + reason, reason);
    }
    return opened;
}

void PackageReader::copy(const PlanEntry& entry, const fs::path& to,
                         std::string_view preface) const {
    const OpenedFile from = open(entry);
    const auto fail = [&](const std::string& reason) {
        std::error_code ignored;
        fs::remove(to, ignored);
        throw Error("Cannot copy " + to_utf8(entry.source_path) + " to " + to_utf8(to) + ": " +
                    reason);
    };
    // "x": created afresh, never through whatever stands at `to`.
    FileHandle copy = open_file(to, "wbx");
    if (!copy) {
        const std::string reason = errno_reason();
        throw Error("Cannot copy " + to_utf8(entry.source_path) + " to " + to_utf8(to) + ": " +
                    reason);
    }
    if (!preface.empty() && std::fwrite(preface.data(), 1, preface.size(), copy.get()) !=
                                preface.size()) {
        fail(errno_reason());
    }
    std::vector<char> chunk(chunk_size);
    while (true) {
        const std::size_t count = std::fread(chunk.data(), 1, chunk.size(), from.file.get());
        if (count < chunk.size() && std::ferror(from.file.get())) {
            fail(errno_reason());
        }
        if (count > 0 && std::fwrite(chunk.data(), 1, count, copy.get()) != count) {
            fail(errno_reason());
        }
        if (count < chunk.size()) {
            break;
        }
    }
    if (std::fflush(copy.get()) != 0) {
        fail(errno_reason());
    }
    if (std::fclose(copy.release()) != 0) {
        fail(errno_reason());
    }
}

}  // namespace kpa::bundle
