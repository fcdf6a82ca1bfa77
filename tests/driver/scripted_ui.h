#pragma once

#include <filesystem>
#include <optional>

// The scripted stand-in for ui.h: answers the choosers from its settings and appends every call
// to an events file as one JSON object per line.
namespace kpa::ui::scripted {

struct Settings {
    std::filesystem::path events_file;
    std::optional<std::filesystem::path> folder;  // choose_folder's answer; none means cancel
    std::optional<std::filesystem::path> save;    // choose_save_path's answer; none means cancel
};

void configure(const Settings& settings);

}  // namespace kpa::ui::scripted
