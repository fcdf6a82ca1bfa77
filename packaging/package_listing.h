#pragma once

#include <set>
#include <sstream>
#include <string>
#include <vector>

// Reading what Debian's package tools print, for the package tests.
namespace kpa::packaging {

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// One line of `dpkg-deb --contents` (type and mode, owner, size, date, time, path), its path as
// "/usr/bin/kpa-bundler": without the leading ".", a folder's trailing "/" and a link's target.
struct ListedEntry {
    std::string mode;
    std::string owner;
    std::string path;
    auto operator<=>(const ListedEntry&) const = default;
};

inline std::vector<ListedEntry> listed_entries(const std::string& listing) {
    std::vector<ListedEntry> entries;
    for (const std::string& line : lines_of(listing)) {
        std::istringstream fields(line);
        ListedEntry entry;
        std::string skipped;
        fields >> entry.mode >> entry.owner >> skipped >> skipped >> skipped;
        std::getline(fields >> std::ws, entry.path);
        if (const std::size_t arrow = entry.path.find(" -> "); arrow != std::string::npos) {
            entry.path.erase(arrow);
        }
        if (entry.path.starts_with("./")) {
            entry.path.erase(0, 1);
        }
        if (entry.path.size() > 1 && entry.path.ends_with('/')) {
            entry.path.pop_back();
        }
        entries.push_back(entry);
    }
    return entries;
}

inline std::set<std::string> listed_paths(const std::string& listing) {
    std::set<std::string> paths;
    for (const ListedEntry& entry : listed_entries(listing)) {
        paths.insert(entry.path);
    }
    return paths;
}

}  // namespace kpa::packaging
