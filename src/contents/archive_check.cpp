/*
 * Judges an archive in three passes that share one report, collecting errors and warnings rather
 * than stopping at the first. The names come first, because that pass finds the top folder from
 * which the later ones build their paths. Then the entries' bytes are streamed once, for digests
 * and module headers, and the manifest's bytes are set aside on the way. Last, those bytes are
 * parsed for constants. An archive that cannot be opened throws instead of giving a report.
 */
#include "contents/archive_check.h"

#include <QCryptographicHash>
#include <algorithm>
#include <set>
#include <string_view>

#include "host/error.h"
#include "manifest/manifest.h"
#include "manifest/utf8_text.h"
#include "texts/texts.h"

namespace kpa::contents {

namespace {

// The largest manifest module read; a generated one is a few hundred bytes.
constexpr std::size_t largest_manifest_module = 4 << 20;
// Unix file types as they stand in a stored mode, whatever the host's own headers define: 0120777
// & 0170000 is 0120000, a link.
constexpr std::uint32_t type_bits = 0170000;
constexpr std::uint32_t regular_type = 0100000;
constexpr std::uint32_t folder_type = 0040000;
constexpr std::uint32_t link_type = 0120000;

// Splits at each slash and keeps empty parts: "app//x" gives "app", "" and "x", while "app/" gives
// "app" and "". The views point into `name`, which must outlive them.
std::vector<std::string_view> components(std::string_view name) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= name.size()) {
        const std::size_t slash = name.find('/', start);
        const std::size_t end = slash == std::string_view::npos ? name.size() : slash;
        parts.push_back(name.substr(start, end - start));
        if (slash == std::string_view::npos) {
            break;
        }
        start = slash + 1;
    }
    return parts;
}

// Why unpacking `name` could write somewhere else than into the folder it is unpacked into, or
// show something else than its name; empty when it is safe.
std::string unsafe_name(std::string_view name) {
    if (name.empty()) {
        return "an entry without a name";
    }
    if (!manifest::is_utf8(name)) {
        return "its name is not UTF-8";
    }
    // Covers a drive prefix as well: "C:x" has no leading slash, yet Windows takes it relative to
    // drive C and not to the target folder.
    if (name.front() == '/' ||
        (name.size() >= 2 && name[1] == ':' &&
         ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))) {
        return "an absolute name: it would be unpacked outside the folder it is unpacked into";
    }
    if (name.find('\\') != std::string_view::npos) {
        return "its name holds a backslash, which Windows reads as a folder separator";
    }
    if (manifest::shown_text(name) != name) {
        return "its name holds a control character";
    }
    const std::vector<std::string_view> parts = components(name);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (parts[i] == "..") {
            return "its name climbs out with \"..\": it would be unpacked outside the folder it is "
                   "unpacked into";
        }
        // An empty part is allowed only at the end, where it comes from the trailing slash of a
        // folder: "app/lib/" passes, while "app//lib" fails at i = 1 of 3.
        if ((parts[i].empty() && i + 1 < parts.size()) || parts[i] == ".") {
            return "its name holds an empty or \".\" component";
        }
    }
    return {};
}

// Takes three bits at a time from the low end and puts each digit in front: 0755 gives 5, 55, 755.
// The loop tests last, so that 0 gives "0" and not an empty text.
std::string octal(std::uint32_t value) {
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + (value & 7)));
        value >>= 3;
    } while (value != 0);
    return digits;
}

// The reasons the entry's Unix mode makes it more than a plain file or folder.
std::vector<std::string> special_bits(std::uint32_t mode, bool folder_entry) {
    std::vector<std::string> reasons;
    const std::string shown = " (mode " + octal(mode & 0177777) + ")";
    if ((mode & 04000) != 0) {
        reasons.push_back("it has the setuid bit" + shown);
    }
    if ((mode & 02000) != 0) {
        reasons.push_back("it has the setgid bit" + shown);
    }
    if ((mode & 01000) != 0) {
        reasons.push_back("it has the sticky bit" + shown);
    }
    // A mode without type bits passes, and so does the folder type on an entry that is a folder;
    // the folder type on another entry is reported.
    const std::uint32_t type = mode & type_bits;
    if (type == link_type) {
        reasons.push_back("it is a symbolic link" + shown);
    } else if (type != 0 && type != regular_type && !(folder_entry && type == folder_type)) {
        reasons.push_back("it is not a regular file but a device, pipe or socket" + shown);
    }
    return reasons;
}

class Checker {
public:
    // The entries keep the reader's order, so an index into them is also the index to read by.
    explicit Checker(const std::filesystem::path& path) : archive_(path) {
        report_.entries = archive_.entries();
    }

    // May be called once, since the report is moved out. The order is fixed: check_names sets the
    // top folder by which read recognises the manifest module, and read keeps the bytes that
    // check_manifest parses.
    ArchiveReport run() {
        check_names();
        check_contents();
        check_manifest();
        return std::move(report_);
    }

private:
    void error(const std::string& message, const std::string& entry = {}) {
        report_.errors.push_back({message, entry});
    }

    void check_names() {
        const auto& entries = report_.entries;
        if (entries.empty()) {
            error("The archive holds no entries");
            return;
        }
        std::set<std::string> seen;
        std::set<std::string> tops;
        bool file_at_top = false;
        for (const ArchiveEntry& entry : entries) {
            if (const std::string reason = unsafe_name(entry.name); !reason.empty()) {
                error("Unsafe entry: " + reason, entry.name);
            }
            if (entry.unmarked_name) {
                report_.warnings.push_back(
                    {"Its name is not marked as UTF-8: unpackers that follow the ZIP format read "
                     "it as CP437, under another name",
                     entry.name});
            }
            if (!seen.insert(entry.name).second) {
                error("The archive holds this name twice: an unpacker keeps only one", entry.name);
            }
            if (entry.unix_mode) {
                for (const std::string& reason :
                     special_bits(*entry.unix_mode, entry.is_folder())) {
                    error("Special mode: " + reason, entry.name);
                }
            }
            // The part before the first slash is the top folder: "app/lib/x.mpy" and "app/" both
            // give "app". A name without a slash lies at the top itself.
            const std::size_t slash = entry.name.find('/');
            if (slash == std::string::npos) {
                file_at_top = true;
            } else {
                tops.insert(entry.name.substr(0, slash));
            }
        }
        if (tops.size() == 1 && !file_at_top) {
            report_.top_folder = *tops.begin();
        } else {
            error("The archive's entries do not share one top folder (" +
                  (file_at_top ? std::string("some lie at the top itself")
                               : std::to_string(tops.size()) + " top folders") +
                  "): it is not an application package");
        }
    }

    void check_contents() {
        for (std::size_t index = 0; index < report_.entries.size(); ++index) {
            const ArchiveEntry& entry = report_.entries[index];
            // A digest is added even for a folder or after a failed read, then with an empty hash,
            // so digests and entries match index by index.
            EntryDigest digest{entry.name, entry.size, {}};
            if (!entry.is_folder()) {
                read(index, digest);
            }
            report_.digests.push_back(std::move(digest));
        }
        if (!report_.top_folder.empty()) {
            for (const std::string_view required :
                 {texts::compiled_initialiser_file, texts::module_output_file}) {
                if (find(required) == nullptr) {
                    error("The package's " + std::string(required) +
                          " is missing: a device cannot import it");
                }
            }
        }
    }

    // All bytes go through the hash, while only the beginning is kept in memory: four bytes for a
    // module's header, up to the limit for the manifest. The hash is stored after the whole entry
    // has been read, so a failure midway leaves it empty.
    void read(std::size_t index, EntryDigest& digest) {
        const ArchiveEntry& entry = report_.entries[index];
        const bool is_module = entry.name.ends_with(".mpy");
        const bool is_manifest = is_manifest_module(entry.name);
        QCryptographicHash hash(QCryptographicHash::Sha256);
        std::string kept;
        // One byte over the limit is kept so that check_manifest can tell a manifest of exactly
        // 4194304 bytes, which is accepted, from a longer one. The manifest test comes first,
        // because its name may end in .mpy too.
        const std::size_t keep = is_manifest ? largest_manifest_module + 1 : is_module ? 4 : 0;
        try {
            archive_.read(index, [&](std::string_view chunk) {
                hash.addData(QByteArrayView(chunk.data(), static_cast<qsizetype>(chunk.size())));
                // `kept` never grows past `keep`, so the subtraction cannot wrap. With a `keep` of
                // 4 and chunks of 3 and 5 bytes it takes 3, then 1, then nothing more.
                kept.append(chunk.substr(0, std::min(chunk.size(), keep - kept.size())));
                // Going on to the end matters even when nothing more is kept: the hash needs the
                // rest, and libzip compares the checksum there.
                return true;
            });
        } catch (const EntryError& failure) {
            error("Cannot be unpacked: " + failure.reason(), entry.name);
            return;
        }
        digest.sha256 = hash.result().toHex().toStdString();
        if (is_module) {
            try {
                const MpyHeader header = read_mpy_header(kept);
                report_.modules.push_back({entry.name, version_text(header)});
                if (header.version != 6) {
                    error("A .mpy file of version " + version_text(header) +
                              ": MicroPython 1.19 and later load version 6",
                          entry.name);
                } else if (header.native_arch != 0) {
                    report_.warnings.push_back(
                        {"It holds native machine code (architecture " +
                             std::to_string(header.native_arch) +
                             "): it loads only on devices of that architecture",
                         entry.name});
                }
            } catch (const host::Error& failure) {
                error(std::string("Not a readable .mpy file: ") + failure.what(), entry.name);
            }
        }
        // Comes last, since the move takes away the bytes the header was read from.
        if (is_manifest) {
            manifest_bytes_ = std::move(kept);
        }
    }

    bool is_manifest_module(const std::string& name) const {
        return !report_.top_folder.empty() &&
               name == report_.top_folder + "/" + std::string(texts::module_output_file);
    }

    const ArchiveEntry* find(std::string_view relative) const {
        const std::string name = report_.top_folder + "/" + std::string(relative);
        for (const ArchiveEntry& entry : report_.entries) {
            if (entry.name == name) {
                return &entry;
            }
        }
        return nullptr;
    }

    void check_manifest() {
        const ArchiveEntry* entry = find(texts::module_output_file);
        // Nothing is said here: an earlier pass has already reported the missing top folder, the
        // missing module or the failed read.
        if (entry == nullptr || !manifest_bytes_) {
            return;
        }
        // The message gives the declared size, because the kept bytes stop one past the limit.
        if (manifest_bytes_->size() > largest_manifest_module) {
            error(
                "Larger than a manifest module can be (" + std::to_string(entry->size) + " bytes)",
                entry->name);
            return;
        }
        try {
            report_.constants = module_constants(*manifest_bytes_);
        } catch (const host::Error& failure) {
            error(std::string("The manifest module cannot be read: ") + failure.what(),
                  entry->name);
            return;
        }
        for (const std::string_view field : manifest::required_fields) {
            const std::string name = manifest::upper_case(field);
            bool found = false;
            for (const ModuleConstant& constant : *report_.constants) {
                found = found || constant.name == name;
            }
            if (!found) {
                error("The manifest module lacks " + name + ", which every manifest gives",
                      entry->name);
            }
        }
    }

    ArchiveReader archive_;
    ArchiveReport report_;
    std::optional<std::string> manifest_bytes_;
};

}  // namespace

ArchiveReport check_archive(const std::filesystem::path& path) { return Checker(path).run(); }

}  // namespace kpa::contents
