#include "bundle/float_notes.h"

#include <exception>
#include <optional>
#include <system_error>

#include "bundle/float_literals.h"
#include "host/file_io.h"
#include "host/folder_walk.h"
#include "host/paths.h"
#include "manifest/manifest_module.h"
#include "texts/texts.h"

namespace kpa::bundle {
namespace {

namespace fs = std::filesystem;

// Far beyond any module a device can hold; a larger file is not read for a note.
constexpr std::uintmax_t largest_read = 64 * 1024 * 1024;

std::optional<std::string> read_for_note(const fs::path& path) {
    // Not even read up to the limit: a source of a gigabyte would cost that much memory first.
    std::error_code unknown;
    if (const std::uintmax_t size = fs::file_size(path, unknown); unknown || size > largest_read) {
        return std::nullopt;
    }
    try {
        return host::read_file_bytes(path, largest_read);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The initialiser as its owner wrote it: the compiled one began with the run's import line.
std::string without_import_line(const std::string& source) {
    for (const std::string_view eol : {"\r\n", "\n"}) {
        const std::string line = std::string(manifest::import_line) + std::string(eol);
        if (source.starts_with(line)) {
            return source.substr(line.size());
        }
    }
    return source;
}

std::vector<FloatNote> notes_for(const std::string& source, const std::string& compiled,
                                 const std::string& relative) {
    std::vector<FloatNote> notes;
    for (const ChangedFloat& changed : changed_float_literals(source, compiled)) {
        notes.push_back({relative, changed.literal.line, changed_float_note(changed)});
    }
    return notes;
}

}  // namespace

std::vector<FloatNote> float_notes(const fs::path& source, const fs::path& compiled,
                                   const std::string& relative) {
    const auto source_bytes = read_for_note(source);
    const auto compiled_bytes = read_for_note(compiled);
    if (!source_bytes || !compiled_bytes) {
        return {};
    }
    return notes_for(*source_bytes, *compiled_bytes, relative);
}

std::vector<FloatNote> work_folder_float_notes(const fs::path& folder_path,
                                               const fs::path& temp_folder) {
    std::vector<FloatNote> notes;
    const std::string compiled_suffix = ".mpy";
    host::walk_top_down(
        temp_folder, host::UnlistableFolder::pass_over, [](const fs::path&) { return false; },
        [&](const host::WalkedFolder& walked) {
            for (const fs::path& compiled : walked.files) {
                const std::string name = host::to_utf8(compiled.filename());
                if (!name.ends_with(compiled_suffix)) {
                    continue;
                }
                const std::string relative =
                    walked.relative + name.substr(0, name.size() - compiled_suffix.size()) + ".py";
                if (relative == texts::module_file) {
                    continue;
                }
                // An .mpy of the package's own, copied as it is, has no source.
                const auto source = read_for_note(folder_path / host::from_utf8(relative));
                const auto compiled_bytes = read_for_note(compiled);
                if (!source || !compiled_bytes) {
                    continue;
                }
                const std::vector<FloatNote> found = notes_for(
                    relative == texts::initialiser_file ? without_import_line(*source) : *source,
                    *compiled_bytes, relative);
                notes.insert(notes.end(), found.begin(), found.end());
            }
        },
        host::WalkOrder::by_name);
    return notes;
}

std::string describe(const FloatNote& note) {
    return note.path + ":" + std::to_string(note.line) + ": " + note.message;
}

}  // namespace kpa::bundle
