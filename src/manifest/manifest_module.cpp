/*
 * Writes a manifest into a package folder as a Python module, makes the package import it, and
 * takes both changes out again. The manifest is formatted as text in memory and then written,
 * while the import line is put in front of the existing initialiser bytes. Cleanup deletes the
 * module and filters the initialiser by comparing its lines with the same import_line constant
 * that was inserted. An original file has to be kept before the module is written over it, since
 * keeping it reads whatever is on disk at that moment.
 */
#include "manifest/manifest_module.h"

#include <cmath>
#include <cstdio>
#include <system_error>

#include "host/error.h"
#include "host/file_io.h"
#include "host/paths.h"
#include "manifest/manifest.h"
#include "manifest/python_literal.h"
#include "manifest/utf8_text.h"

namespace kpa::manifest {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view module_file_name = "manifest.py";
constexpr std::string_view initialiser_file_name = "__init__.py";

std::string read_bytes(const fs::path& path) { return host::read_file_bytes(path); }

void write_bytes(const fs::path& path, std::string_view bytes) {
    host::write_file_bytes(path, bytes);
}

// The device needs a name; a key that is not text stands as its own text, so a number gives a
// line that fails to compile like any other key that is not a name.
std::string key_text(const ManifestValue& key) {
    if (const auto* text = std::get_if<std::string>(&key.value)) {
        return *text;
    }
    if (const auto* timestamp = std::get_if<Timestamp>(&key.value)) {
        return timestamp->text;
    }
    // Null and the booleans get YAML spelling here, so after upper-casing the module holds names
    // such as NULL and TRUE.
    if (std::holds_alternative<Null>(key.value)) {
        return "null";
    }
    if (const auto* flag = std::get_if<bool>(&key.value)) {
        return *flag ? "true" : "false";
    }
    // Infinities and NaN fail this test and take the general literal form below.
    if (const auto* number = std::get_if<double>(&key.value); number && std::isfinite(*number)) {
        return float_digits(*number);
    }
    return format_manifest_value(key, LiteralContext::nested);
}

// Following links unless told otherwise; a path with nothing there is not_found, not an error.
fs::file_status status_of(const fs::path& path, bool follow_links = true) {
    std::error_code error;
    const fs::file_status status =
        follow_links ? fs::status(path, error) : fs::symlink_status(path, error);
    // A missing path may set the error as well, so the type decides whether it is a real failure.
    if (error && status.type() != fs::file_type::not_found) {
        throw host::Error("Cannot look at " + host::to_utf8(path) + ": " + error.message());
    }
    return status;
}

// Existence is asked of the link itself, so a dangling link is still removed, and removing a link
// leaves its target alone. The folder test follows links, which is what spares a link to a folder.
void delete_module(const fs::path& path) {
    // A folder of that name (or a link to one) was never ours to delete.
    if (!fs::exists(status_of(path, false)) || fs::is_directory(status_of(path))) {
        return;
    }
    std::error_code error;
    fs::remove(path, error);
    if (error) {
        throw host::Error("Cannot delete " + host::to_utf8(path) + ": " + error.message());
    }
}

void remove_import_lines(const fs::path& path) {
    const std::string content = read_bytes(path);
    std::string kept;
    kept.reserve(content.size());
    bool dropped = false;
    std::size_t start = 0;
    while (start < content.size()) {
        const std::size_t newline = content.find('\n', start);
        // The end lies past the newline, or at the end of the content for an unfinished last line.
        // In "x\nfrom . import manifest\r\ny" the pieces are bytes 0-2, 2-26 and 26-27; the middle
        // one is dropped and "x\ny" remains.
        const std::size_t end = newline == std::string::npos ? content.size() : newline + 1;
        const std::string_view line(content.data() + start, end - start);
        std::string_view text = line;
        if (text.ends_with('\n')) {
            text.remove_suffix(1);
        }
        // Both line endings match, whichever one the import line was written with. Other
        // differences, such as indentation or a trailing space, keep the line.
        if (text.ends_with('\r')) {
            text.remove_suffix(1);
        }
        if (text == import_line) {
            dropped = true;
        } else {
            // The untrimmed line is appended, so its own ending survives unchanged.
            kept += line;
        }
        start = end;
    }
    // An initialiser that never got the line (one the tool could not write) is not touched.
    if (dropped) {
        write_bytes(path, kept);
    }
}

}  // namespace

std::string_view line_break(bool windows_host) { return windows_host ? "\r\n" : "\n"; }

// A field found in both sections takes its value from `application`, and one found in neither gets
// no line. Attributes come last, so an attribute keyed "name" adds a second NAME line, and Python
// keeps the later assignment.
std::string format_manifest_module(const ManifestValue& manifest, std::string_view eol) {
    std::string module;
    const auto add_line = [&](const std::string& name, const ManifestValue& value) {
        module += name;
        module += " = ";
        module += format_manifest_value(value, LiteralContext::top);
        module += eol;
    };
    const ManifestValue* application = find_key(manifest, "application");
    const ManifestValue* requirements = find_key(manifest, "system_requirements");
    for (const std::string_view field : required_fields) {
        const ManifestValue* value = application ? find_key(*application, field) : nullptr;
        if (value == nullptr && requirements != nullptr) {
            value = find_key(*requirements, field);
        }
        if (value != nullptr) {
            add_line(upper_case(field), *value);
        }
    }
    if (const ManifestValue* attributes = find_key(manifest, "attributes")) {
        // If `attributes` is anything but a mapping, it adds nothing.
        if (const auto* mapping = std::get_if<Mapping>(&attributes->value)) {
            for (const ManifestEntry& entry : mapping->entries) {
                add_line(attribute_name(entry.key), entry.value);
            }
        }
    }
    return module;
}

std::string attribute_name(const ManifestValue& key) { return upper_case(key_text(key)); }

void convert_yml_to_py(const fs::path& path, const ManifestValue& manifest, std::string_view eol) {
    write_bytes(path, format_manifest_module(manifest, eol));
}

// The helpers called here can throw; the outer catch keeps that from ending the program through
// noexcept.
void manifest_import_init(const fs::path& path, std::string_view eol) noexcept {
    try {
        const fs::path initialiser = path / initialiser_file_name;
        if (!fs::is_regular_file(status_of(initialiser))) {
            return;
        }
        const std::string old_content = host::read_file_bytes(initialiser);
        // This mode neither creates nor truncates the file, and writing starts at byte 0. The new
        // content is longer than the old, so it covers all of it: 10 old bytes with a "\n" break
        // become 22 + 1 + 10 = 33.
        const host::FileHandle file = host::open_file(initialiser, "r+b");
        if (!file) {
            return;
        }
        std::string content(import_line);
        content += eol;
        content += old_content;
        // The flush is part of the test because fwrite may only have filled the buffer, with the
        // disk refusing the bytes later.
        if (std::fwrite(content.data(), 1, content.size(), file.get()) != content.size() ||
            std::fflush(file.get()) != 0) {
            // A write cut short (a full disk) would leave half a file: put the old bytes back.
            std::rewind(file.get());
            std::fwrite(old_content.data(), 1, old_content.size(), file.get());
            std::fflush(file.get());
            std::error_code ignored;
            // Writing the shorter old content does not shorten the file, so whatever the failed
            // write left beyond it is cut off here, after the flush.
            fs::resize_file(initialiser, old_content.size(), ignored);
        }
    } catch (...) {
        // The run goes on without the import line: the archive then simply lacks it.
    }
}

// Links are followed, so the bytes and permissions are those of the target. A folder gives nullopt
// just as a missing file does.
std::optional<OriginalFile> keep_original_file(const fs::path& path) {
    const fs::file_status status = status_of(path);
    if (!fs::is_regular_file(status)) {
        return std::nullopt;
    }
    return OriginalFile{read_bytes(path), status.permissions()};
}

// The module goes first; if deleting it throws, the initialiser is left untouched. A missing
// initialiser is skipped, so repeating the cleanup does no harm.
void cleanup_manifest_files(const fs::path& folder_path) {
    delete_module(folder_path / module_file_name);
    const fs::path initialiser_path = folder_path / initialiser_file_name;
    if (fs::exists(status_of(initialiser_path))) {
        remove_import_lines(initialiser_path);
    }
}

}  // namespace kpa::manifest
