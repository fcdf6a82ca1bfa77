/*
 * Puts the line that imports the manifest module ahead of the package's initialiser, and turns
 * what the compiler says of that longer text back into the user's line numbers. The preface's line
 * breaks are the one measure of the shift. Call to_user_lines once for each result, since every
 * call subtracts again; user_syntax_hint then takes a line that is already the user's.
 */
#include "bundle/initialiser_preface.h"

#include <algorithm>

#include "bundle/syntax_hints.h"
#include "host/error.h"
#include "host/file_io.h"
#include "manifest/manifest_module.h"
#include "texts/texts.h"

namespace kpa::bundle {

namespace {

namespace fs = std::filesystem;

std::string user_lines(std::string text, int added) {
    constexpr std::string_view label = ", line ";
    for (std::size_t at = text.find(label); added > 0 && at != std::string::npos;
         at = text.find(label, at + 1)) {
        const std::size_t digits = at + label.size();
        std::size_t end = digits;
        // Past eight digits it is no line of a source anyone compiles.
        while (end < text.size() && end - digits < 8 && text[end] >= '0' && text[end] <= '9') {
            ++end;
        }
        if (end == digits) {
            continue;
        }
        const int line = std::stoi(text.substr(digits, end - digits));
        if (line > added) {
            text.replace(digits, end - digits, std::to_string(line - added));
        }
    }
    return text;
}

}  // namespace

std::string initialiser_preface() {
    return std::string(manifest::import_line) + std::string(manifest::line_break());
}

bool takes_preface(const PlanEntry& entry) {
    // The whole source path is compared, so an initialiser in a subfolder gets no preface.
    return entry.action == EntryAction::compiled && entry.source == texts::initialiser_file;
}

int preface_lines(std::string_view preface) {
    return static_cast<int>(std::count(preface.begin(), preface.end(), '\n'));
}

void to_user_lines(compiler::CompileResult& result, std::string_view preface) {
    const int added = preface_lines(preface);
    if (added == 0) {
        return;
    }
    result.output = user_lines(std::move(result.output), added);
    result.diagnostics = user_lines(std::move(result.diagnostics), added);
    result.description = user_lines(std::move(result.description), added);
    if (result.line && *result.line > added) {
        *result.line -= added;
    }
}

std::optional<std::string> user_syntax_hint(const fs::path& copy, std::optional<int> line,
                                            std::string_view preface) {
    if (!line) {
        return std::nullopt;
    }
    try {
        constexpr std::uintmax_t largest_read = 64 * 1024 * 1024;
        const std::string bytes = host::read_file_bytes(copy, largest_read);
        std::string_view text = bytes;
        if (text.starts_with(preface)) {
            text.remove_prefix(preface.size());
        }
        return carried_syntax_hint(text, *line);
    } catch (const host::Error&) {
        return std::nullopt;
    }
}

}  // namespace kpa::bundle
