/*
 * Turns the include and exclude lists of a manifest into absolute, normalised path texts, and
 * decides by text prefix whether a file is taken. Resolving joins the entries to the absolute work
 * folder, and normalising is purely lexical, so no entry has to exist on disk. Matching then
 * compares plain characters, which works only if the file paths it is given are written in the
 * same normalised form. A missing list and an empty one differ throughout: missing means no rules,
 * while an empty include list takes nothing but the manifest's own files.
 */
#include "archive/file_rules.h"

#include <algorithm>
#include <exception>

#include "host/paths.h"

namespace kpa::archive {

namespace {

namespace fs = std::filesystem;

char separator(host::PathStyle style) { return style == host::PathStyle::windows ? '\\' : '/'; }

bool is_drive_letter(std::string_view text) {
    return text.size() >= 2 && text[1] == ':' &&
           ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z'));
}

// The part before the root separator that `..` never removes: a drive (C:) or a network share
// (\\server\share). Expects backslashes.
std::size_t windows_prefix_length(std::string_view path) {
    // For `\\server\share\pkg` the server ends at 8 and the share at 14, so 14 is returned and
    // `\pkg` is left as the part that `..` can shorten. A third backslash at the start means there
    // is no server name, and the prefix is empty.
    if (is_drive_letter(path)) {
        return 2;
    }
    if (path.size() > 2 && path[0] == '\\' && path[1] == '\\' && path[2] != '\\') {
        const std::size_t server_end = path.find('\\', 2);
        if (server_end == std::string_view::npos) {
            return path.size();
        }
        const std::size_t share_end = path.find('\\', server_end + 1);
        return share_end == std::string_view::npos ? path.size() : share_end;
    }
    return 0;
}

bool is_absolute(std::string_view path, host::PathStyle style) {
    if (style == host::PathStyle::posix) {
        return !path.empty() && path[0] == '/';
    }
    // Entries arrive here as written in the manifest, before slashes are turned, so both
    // separators count. `C:x` and `/lib` are not absolute in the windows style.
    const auto is_separator = [](char c) { return c == '/' || c == '\\'; };
    return (is_drive_letter(path) && path.size() > 2 && is_separator(path[2])) ||
           (path.size() > 1 && is_separator(path[0]) && is_separator(path[1]));
}

// The entries of a rule list, joined and normalised; absent unless the value is a list of texts.
PathList rule_paths(const manifest::ManifestValue& value, std::string_view base) {
    const auto* list = std::get_if<manifest::Sequence>(&value.value);
    if (list == nullptr) {
        return std::nullopt;
    }
    std::vector<std::string> paths;
    for (const manifest::ManifestValue& item : list->items) {
        const auto* entry = std::get_if<std::string>(&item.value);
        // One item that is not a text makes the whole list unusable, rather than being skipped.
        if (entry == nullptr) {
            return std::nullopt;
        }
        paths.push_back(join_rule_path(base, *entry, host::host_path_style()));
    }
    return paths;
}

}  // namespace

std::string_view rule_prefix(std::string_view entry) {
    return entry.ends_with(".py") ? entry.substr(0, entry.size() - 3) : entry;
}

std::string normalise_path(std::string_view path, host::PathStyle style) {
    const char sep = separator(style);
    std::string text(path);
    std::size_t prefix_length = 0;
    if (style == host::PathStyle::windows) {
        std::replace(text.begin(), text.end(), '/', '\\');
        prefix_length = windows_prefix_length(text);
    }
    // `rest` and the parts cut from it are views into `text`, which must stay unchanged until the
    // result is built.
    const std::string_view rest = std::string_view(text).substr(prefix_length);
    const bool rooted = !rest.empty() && rest[0] == sep;

    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // `<=` lets a trailing separator yield one last empty part, which is skipped; `start` then
    // becomes `rest.size() + 1` and ends the loop.
    while (start <= rest.size()) {
        std::size_t end = rest.find(sep, start);
        if (end == std::string_view::npos) {
            end = rest.size();
        }
        const std::string_view part = rest.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") {
            continue;
        }
        if (part == "..") {
            // `a/../../b` drops `a` at the first `..`, keeps the second because nothing is left to
            // remove, and gives `../b`. Below a root there is nothing to climb to, so `/../x`
            // gives `/x`.
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!rooted) {
                parts.push_back(part);
            }
            continue;
        }
        parts.push_back(part);
    }

    std::string result = text.substr(0, prefix_length);
    if (rooted) {
        result += sep;
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            result += sep;
        }
        result += parts[i];
    }
    return result.empty() ? "." : result;
}

std::string join_rule_path(std::string_view base, std::string_view entry, host::PathStyle style) {
    if (is_absolute(entry, style)) {
        return normalise_path(entry, style);
    }
    std::string joined(base);
    joined += separator(style);
    joined += entry;
    return normalise_path(joined, style);
}

std::pair<PathList, PathList> resolve_file_rules(const manifest::ManifestValue& manifest,
                                                 const fs::path& temp_folder) {
    try {
        const manifest::ManifestValue* files = manifest::find_key(manifest, "files");
        const manifest::ManifestValue* include =
            files == nullptr ? nullptr : manifest::find_key(*files, "include");
        // Without an include list the excludes are not looked at: the result is no rules.
        if (include == nullptr) {
            return {};
        }
        // The archive step matches against absolute paths.
        std::error_code error;
        const fs::path base = fs::absolute(temp_folder, error);
        if (error) {
            return {};
        }
        const std::string base_text = host::to_utf8(base);
        PathList include_paths = rule_paths(*include, base_text);
        // Starts as an empty list, not an absent one, because a missing `exclude` is valid and
        // must not trip the check below.
        PathList exclude_paths = std::vector<std::string>{};
        if (const manifest::ManifestValue* exclude = manifest::find_key(*files, "exclude")) {
            exclude_paths = rule_paths(*exclude, base_text);
        }
        // One unusable list drops the other too, which keeps the pair both absent or both present.
        if (!include_paths || !exclude_paths) {
            return {};
        }
        return {std::move(include_paths), std::move(exclude_paths)};
    } catch (const std::exception&) {
        return {};
    }
}

bool should_include(std::string_view file_path, const std::vector<std::string>& include_paths,
                    const std::vector<std::string>& exclude_paths) {
    // Tested before the rules so that no exclude can win. Only the end of the text counts, so
    // `lib/mymanifest.mpy` passes as well.
    for (const std::string_view name : {"manifest.yml", "manifest.py", "manifest.mpy"}) {
        if (file_path.ends_with(name)) {
            return true;
        }
    }
    for (const std::string& include : include_paths) {
        // The first include that matches settles the answer: the excludes do not depend on which
        // one it was, so a later match could not change it.
        if (file_path.starts_with(rule_prefix(include))) {
            return std::none_of(exclude_paths.begin(), exclude_paths.end(),
                                [&](const std::string& exclude) {
                                    return file_path.starts_with(rule_prefix(exclude));
                                });
        }
    }
    return false;
}

}  // namespace kpa::archive
