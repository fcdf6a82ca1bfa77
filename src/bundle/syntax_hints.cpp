#include "bundle/syntax_hints.h"

#include <regex>

namespace kpa::bundle {

namespace {

std::string_view line_of(std::string_view source, int line) {
    std::size_t start = 0;
    for (int at = 1; at < line; ++at) {
        const std::size_t end = source.find('\n', start);
        if (end == std::string_view::npos) {
            return {};
        }
        start = end + 1;
    }
    const std::size_t end = source.find('\n', start);
    return source.substr(start, end == std::string_view::npos ? end : end - start);
}

}  // namespace

std::optional<std::string> carried_syntax_hint(std::string_view source, int line) {
    const std::string text(line_of(source, line));
    // A conversion inside the braces of an f-string: {x!r}, {x!s:>8}.
    static const std::regex conversion(R"re(\bf(?:"|'|r"|r').*\{[^{}]*![rsa]\s*[}:])re",
                                       std::regex::icase);
    if (std::regex_search(text, conversion)) {
        return "line " + std::to_string(line) +
               " uses an f-string conversion (!r, !s or !a), which this compiler does not "
               "know: write {repr(x)} for {x!r} and {str(x)} for {x!s}";
    }
    return std::nullopt;
}

}  // namespace kpa::bundle
