#pragma once

#include <QString>
#include <filesystem>
#include <string>
#include <string_view>

// Conversions between paths and the UTF-8 texts and QStrings the rest of the tool speaks, done
// the same way on every host (std::filesystem::path::string() is the ANSI code page on Windows).
namespace kpa::bundle {

std::string to_utf8(const std::filesystem::path& path);
std::filesystem::path from_utf8(std::string_view text);

QString to_qstring(const std::filesystem::path& path);
std::filesystem::path to_path(const QString& text);

}  // namespace kpa::bundle
