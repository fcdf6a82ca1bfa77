#include "ui/qt_frontend.h"

#include <iostream>

#include "ui/ui.h"

namespace kpa::ui {

void QtFrontend::start() { start_user_interface(); }

std::filesystem::path QtFrontend::choose_folder(const std::string& title) {
    return ui::choose_folder(title);
}

std::filesystem::path QtFrontend::choose_save_path(const std::string& title,
                                                   const std::string& default_extension,
                                                   const std::vector<bundle::FileType>& file_types,
                                                   const std::string& initial_file,
                                                   const std::filesystem::path& initial_folder) {
    return ui::choose_save_path(title, default_extension, file_types, initial_file, initial_folder);
}

void QtFrontend::show_warning(const std::string& title, const std::string& text) {
    ui::show_warning(title, text);
}

void QtFrontend::show_info(const std::string& title, const std::string& text) {
    ui::show_info(title, text);
}

void QtFrontend::show_error(const std::string& title, const std::string& text) {
    ui::show_error(title, text);
}

void QtFrontend::show_manifest_help(const std::string& message_text) {
    show_custom_messagebox(message_text);
}

void QtFrontend::begin_progress(const std::string& title) { ui::begin_progress(title); }

void QtFrontend::update_progress(const std::string& current_file, std::size_t done,
                                 std::size_t total) {
    ui::update_progress(current_file, done, total);
}

void QtFrontend::end_progress() { ui::end_progress(); }

bool QtFrontend::cancel_requested() { return ui::progress_cancelled(); }

void QtFrontend::show_output(const std::string& text) {
    std::cout << text;
    std::cout.flush();
}

void QtFrontend::show_diagnostics(const std::string& text) {
    std::cerr << text;
    std::cerr.flush();
}

}  // namespace kpa::ui
