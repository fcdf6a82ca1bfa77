#pragma once

#include "bundle/frontend.h"

namespace kpa::ui {

// Where the folder chooser opens, and the entry it has chosen there.
struct FolderChooserStart {
    std::filesystem::path folder;
    std::filesystem::path selected;  // a name in `folder`, or empty

    bool operator==(const FolderChooserStart&) const = default;
};

// Beside the folder last bundled, with it chosen, while it is there; else the home folder.
FolderChooserStart folder_chooser_start(const std::filesystem::path& last_bundled,
                                        const std::filesystem::path& home);

// The run's front-end on the desktop: the Qt Widgets dialogs of ui.h.
class QtFrontend final : public bundle::Frontend {
public:
    void start() override;
    // Opens in the folder last bundled, which the tool's settings file remembers.
    std::filesystem::path choose_folder(const std::string& title) override;
    // After a run that wrote its archive: its folder is where the next chooser opens.
    void remember_bundled_folder();
    std::filesystem::path choose_save_path(const std::string& title,
                                           const std::string& default_extension,
                                           const std::vector<bundle::FileType>& file_types,
                                           const std::string& initial_file,
                                           const std::filesystem::path& initial_folder) override;
    void show_warning(const std::string& title, const std::string& text) override;
    void show_info(const std::string& title, const std::string& text) override;
    void show_error(const std::string& title, const std::string& text) override;
    // Laid out from the problems' fields, each part from the package escaped.
    void show_problem(const std::string& title, const std::string& lead,
                      const bundle::Problem& problem) override;
    void show_notes(const std::vector<bundle::Problem>& notes) override;
    std::optional<std::string> show_package_warnings(
        const std::vector<bundle::Problem>& secrets,
        const std::vector<bundle::Problem>& warnings) override;
    bool ask_bundle_anyway(const std::string& title, const std::string& text,
                           bool cancel_by_default) override;
    void show_custom_messagebox(const std::string& message_text) override;
    void begin_progress(const std::string& title) override;
    void update_progress(const std::string& current_file, std::size_t done,
                         std::size_t total) override;
    void end_progress() override;
    bool cancel_requested() override;
    // The terminal the tool was started from, if any: standard output and standard error.
    void show_output(const std::string& text) override;
    void show_diagnostics(const std::string& text) override;

private:
    std::filesystem::path chosen_;
};

}  // namespace kpa::ui
