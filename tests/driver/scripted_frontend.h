#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bundle/frontend.h"

// The scripted stand-in for the dialogs: answers the choosers from its settings and appends every
// call to an events file as one JSON object per line.
namespace kpa::test {

struct ScriptedSettings {
    std::filesystem::path events_file;
    // choose_folder's answer, and choose_save_path's; none means cancel.
    std::optional<std::filesystem::path> folder = std::nullopt;
    std::optional<std::filesystem::path> save = std::nullopt;
    // The answers when the chooser asks again, in turn; once they are used up, cancel.
    std::vector<std::filesystem::path> later_saves = {};
    // The answer to the package warnings' notice: its default button when none.
    std::optional<bool> bundle_anyway = std::nullopt;
};

class ScriptedFrontend final : public bundle::Frontend {
public:
    explicit ScriptedFrontend(ScriptedSettings settings) : settings_(std::move(settings)) {}

    // The user takes this long to answer the save chooser; a stop signal cuts it short as it
    // closes a real chooser.
    void set_save_delay(int milliseconds) { save_delay_ms_ = milliseconds; }
    // The user takes this long to close an information notice (the success's); a stop signal
    // cuts it short as it closes a real notice.
    void set_info_delay(int milliseconds) { info_delay_ms_ = milliseconds; }
    // At the `file`th progress update of the `stage`th piece of long work (each counted from 1:
    // compiling is the first, writing the archive the second), `marker` is made and the run waits
    // there until a stop signal ends the wait, so that a test can stop it at that exact point.
    void hold_at_progress(std::size_t stage, std::size_t file, std::filesystem::path marker) {
        hold_ = Hold{stage, file, std::move(marker)};
    }
    // Cancel is pressed once this many files of progress have gone by.
    void set_cancel_after(std::size_t files) { cancel_after_ = files; }
    // Sources compiled at once, as --jobs asks on the command line; 0 leaves it to the tool.
    void set_compile_jobs(unsigned jobs) { compile_jobs_ = jobs; }
    unsigned compile_jobs() const override { return compile_jobs_; }
    void set_compile_time_limit(std::chrono::milliseconds limit) { compile_time_limit_ = limit; }
    std::optional<std::chrono::milliseconds> compile_time_limit() const override {
        return compile_time_limit_;
    }

    void start() override {}
    std::filesystem::path choose_folder(const std::string& title) override;
    std::filesystem::path choose_save_path(const std::string& title,
                                           const std::string& default_extension,
                                           const std::vector<bundle::FileType>& file_types,
                                           const std::string& initial_file,
                                           const std::filesystem::path& initial_folder) override;
    void show_warning(const std::string& title, const std::string& text) override;
    void show_info(const std::string& title, const std::string& text) override;
    void show_error(const std::string& title, const std::string& text) override;
    // Logged with the default button, answered from the settings.
    bool ask_bundle_anyway(const std::string& title, const std::string& text,
                           bool cancel_by_default) override;
    void show_custom_messagebox(const std::string& message_text) override;
    // Progress is not part of the dialogue the log records; a Cancel pressed during it is.
    void begin_progress(const std::string& /*title*/) override {
        ++stages_;
        stage_files_ = 0;
    }
    void update_progress(const std::string& /*current_file*/, std::size_t /*done*/,
                         std::size_t /*total*/) override;
    void end_progress() override {}
    bool cancel_requested() override;
    // Where the desktop tool writes them: standard output and standard error; or, for a run in
    // the test's own process, kept for output() and diagnostics().
    void keep_output() { keeps_output_ = true; }
    void show_output(const std::string& text) override {
        if (keeps_output_) {
            output_ += text;
            return;
        }
        std::cout << text;
        std::cout.flush();
    }
    void show_diagnostics(const std::string& text) override {
        if (keeps_output_) {
            diagnostics_ += text;
            return;
        }
        std::cerr << text;
        std::cerr.flush();
    }
    const std::string& output() const { return output_; }
    const std::string& diagnostics() const { return diagnostics_; }

private:
    struct Hold {
        std::size_t stage;
        std::size_t file;
        std::filesystem::path marker;
    };

    ScriptedSettings settings_;
    int save_delay_ms_ = 0;
    int info_delay_ms_ = 0;
    std::optional<std::size_t> cancel_after_;
    unsigned compile_jobs_ = 0;
    std::optional<std::chrono::milliseconds> compile_time_limit_;
    std::size_t files_seen_ = 0;
    std::optional<Hold> hold_;
    std::size_t stages_ = 0;
    std::size_t stage_files_ = 0;
    std::size_t saves_asked_ = 0;
    bool cancelled_ = false;
    bool keeps_output_ = false;
    std::string output_;
    std::string diagnostics_;
};

}  // namespace kpa::test
