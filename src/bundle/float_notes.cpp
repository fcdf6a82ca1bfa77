#include "bundle/float_notes.h"

#include <exception>
#include <map>
#include <optional>
#include <set>
#include <system_error>

#include "bundle/float_literals.h"
#include "compiler/compile_pool.h"
#include "host/error.h"
#include "host/file_io.h"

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

struct ReadSource {
    const CompiledSource* source;
    std::string text;
    std::string compiled;
};

// What the compiler makes of each of `texts`, from the one module that holds them all.
std::optional<std::map<std::string, std::string>> compile_literals(
    const std::vector<std::string>& texts, compiler::Compiler& compiler, const fs::path& scratch) {
    const fs::path probe = scratch / "literals.py";
    const fs::path probe_mpy = scratch / "literals.mpy";
    try {
        host::write_file_bytes(probe, literal_probe(texts));
        // Through a pool, which tends the compiler: when every source was found compiled before,
        // nothing has brought it up yet.
        compiler::CompilePool pool(compiler, {probe});
        if (!pool.take(0).succeeded) {
            return std::nullopt;
        }
    } catch (const host::Error&) {
        return std::nullopt;
    }
    const auto compiled = read_for_note(probe_mpy);
    if (!compiled) {
        return std::nullopt;
    }
    return probed_literals(texts, *compiled);
}

}  // namespace

std::vector<Problem> float_notes(const std::vector<CompiledSource>& sources,
                                 compiler::Compiler& compiler, const fs::path& scratch) {
    std::vector<ReadSource> read;
    std::set<std::string> seen;
    std::vector<std::string> texts;
    for (const CompiledSource& source : sources) {
        auto text = read_for_note(source.source);
        if (!text) {
            continue;
        }
        const std::vector<FloatLiteral> literals = float_literals(*text);
        // Only the sources with a literal to judge have their compiled file read, and are kept in
        // memory until the probe is back.
        if (literals.empty()) {
            continue;
        }
        auto compiled = read_for_note(source.compiled);
        if (!compiled) {
            continue;
        }
        for (const FloatLiteral& literal : literals) {
            if (seen.insert(literal.text).second) {
                texts.push_back(literal.text);
            }
        }
        read.push_back({&source, std::move(*text), std::move(*compiled)});
    }
    if (texts.empty()) {
        return {};
    }
    const auto compiled_literals = compile_literals(texts, compiler, scratch);
    if (!compiled_literals) {
        return {};
    }
    std::vector<Problem> notes;
    for (const ReadSource& source : read) {
        for (const ChangedFloat& changed :
             changed_float_literals(source.text, source.compiled, *compiled_literals)) {
            const int line = changed.literal.line - source.source->added_lines;
            if (line >= 1) {
                notes.push_back({changed_float_note(changed),
                                 source.source->relative,
                                 line,
                                 {},
                                 {},
                                 Severity::note});
            }
        }
    }
    return notes;
}

}  // namespace kpa::bundle
