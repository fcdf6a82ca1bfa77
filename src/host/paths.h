#pragma once

#include <QString>
#include <filesystem>
#include <string>
#include <string_view>

// Conversions between paths and the UTF-8 texts and QStrings the rest of the tool speaks, done
// the same way on every host (std::filesystem::path::string() is the ANSI code page on Windows).
// On POSIX to_utf8 and from_utf8 keep a path's bytes as they are, also when they are not UTF-8;
// a QString of such a path shows them as replacement characters and cannot name the file.
namespace kpa::host {

std::string to_utf8(const std::filesystem::path& path);
std::filesystem::path from_utf8(std::string_view text);

QString to_qstring(const std::filesystem::path& path);

std::filesystem::path to_path(const QString& text);

// Absolute, normalised and without a trailing separator, so that paths compare by components.
std::filesystem::path comparable_path(const std::filesystem::path& path);

// Whether `path` is `folder` or lies below it, by whole components (temp_mpy_old is not within
// temp_mpy). Both are taken as they are: pass comparable_path forms.
bool is_within(const std::filesystem::path& path, const std::filesystem::path& folder);

// Whether anything stands at `path` itself: a link counts, even one that leads nowhere.
bool entry_exists(const std::filesystem::path& path);

// The folder for the tool's temporary folders: `qt_temp_path` (QDir::tempPath(), the TMPDIR or
// TEMP folder with links resolved) where it is an absolute path, else `fallback`. Qt gives an
// empty path for a TMPDIR that does not exist, and a folder made in "" + "/name" would land in
// the root, one made in "" in the working folder (a package folder, perhaps).
std::filesystem::path temp_folder_from(const QString& qt_temp_path,
                                       const std::filesystem::path& fallback);

// temp_folder_from for this process: QDir::tempPath(), else /tmp (on Windows C:\Windows\Temp).
std::filesystem::path temp_folder();

}  // namespace kpa::host
