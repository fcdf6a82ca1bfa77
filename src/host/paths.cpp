/*
 * Converts paths to UTF-8 text and QStrings and back, and answers questions about where they lie.
 * The QString conversions go through to_utf8 and from_utf8, so the host's rule stands in those two
 * alone. is_within compares components without normalising, so both its arguments need
 * comparable_path first.
 */
#include "host/paths.h"

#include <QDir>
#include <system_error>

namespace kpa::host {

// On POSIX a path is bytes and stays bytes both ways, UTF-8 or not; the dialogs decode it for
// display only. On Windows it is UTF-16 and goes through UTF-8.
std::string to_utf8(const std::filesystem::path& path) {
#ifdef _WIN32
    const std::u8string text = path.u8string();
    return {text.begin(), text.end()};
#else
    return path.native();
#endif
}

std::filesystem::path from_utf8(std::string_view text) {
#ifdef _WIN32
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
#else
    return std::filesystem::path(std::string(text));
#endif
}

QString to_qstring(const std::filesystem::path& path) {
    return QString::fromStdString(to_utf8(path));
}

std::filesystem::path to_path(const QString& text) { return from_utf8(text.toStdString()); }

std::filesystem::path comparable_path(const std::filesystem::path& path) {
    std::filesystem::path result = std::filesystem::absolute(path).lexically_normal();
    // With "/a/b/" the last component is empty and parent_path gives "/a/b". The root has no
    // relative path, so it stays "/".
    if (!result.has_filename() && result.has_relative_path()) {
        result = result.parent_path();
    }
    return result;
}

bool is_within(const std::filesystem::path& path, const std::filesystem::path& folder) {
    auto inner = path.begin();
    // A path that runs out first lies above the folder: "/a" is not within "/a/b".
    for (auto outer = folder.begin(); outer != folder.end(); ++outer, ++inner) {
        if (inner == path.end() || *inner != *outer) {
            return false;
        }
    }
    return true;
}

bool entry_exists(const std::filesystem::path& path) {
    std::error_code ignored;
    // symlink_status looks at a link itself, not its target; a status that cannot be read counts
    // as no entry.
    return std::filesystem::exists(std::filesystem::symlink_status(path, ignored));
}

std::filesystem::path temp_folder_from(const QString& qt_temp_path,
                                       const std::filesystem::path& fallback) {
    const std::filesystem::path given = to_path(qt_temp_path);
    return !qt_temp_path.isEmpty() && given.is_absolute() ? given : fallback;
}

std::filesystem::path temp_folder() {
#ifdef _WIN32
    const std::filesystem::path fallback = "C:\\Windows\\Temp";
#else
    const std::filesystem::path fallback = "/tmp";
#endif
    return temp_folder_from(QDir::tempPath(), fallback);
}

}  // namespace kpa::host
