/*
 * Puts the run's front-end calls on the desktop: dialogs and progress go to the free functions of
 * ui.h, text output to the standard streams. The only state kept here serves the folder chooser:
 * choose_folder keeps the path picked, remember_bundled_folder stores it in the settings, and a
 * later choose_folder starts from there. start has to come before the dialogs, as it creates the
 * hidden window they belong to.
 */
#include "ui/qt_frontend.h"

#include <QDir>
#include <QSettings>
#include <iostream>
#include <system_error>

#include "host/paths.h"
#include "texts/texts.h"
#include "ui/ui.h"

namespace kpa::ui {

void QtFrontend::start() { start_user_interface(); }

namespace {

// The one settings file the tool writes: $XDG_CONFIG_HOME/kpa-bundler/kpa-bundler.conf on Linux.
QSettings settings() {
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, "kpa-bundler", "kpa-bundler");
}

const char* const last_folder_key = "last_bundled_folder";

}  // namespace

FolderChooserStart folder_chooser_start(const std::filesystem::path& last_bundled,
                                        const std::filesystem::path& home) {
    std::error_code ignored;
    // The error_code overload makes a folder that is gone or cannot be examined count as no folder
    // instead of throwing. A bare relative name has no parent to open in, so it falls back to home
    // too.
    if (last_bundled.empty() || !last_bundled.has_parent_path() ||
        !std::filesystem::is_directory(last_bundled, ignored)) {
        return {home, {}};
    }
    // Normalised so that the parent is a real folder: /a/b/../c opens in /a with c chosen, not in
    // /a/b/.. instead.
    const std::filesystem::path last = last_bundled.lexically_normal();
    // The root has no folder above it to open in.
    if (!last.has_filename() || last.parent_path() == last) {
        return {last, {}};
    }
    return {last.parent_path(), last.filename()};
}

std::filesystem::path QtFrontend::choose_folder(const std::string& title) {
    const std::filesystem::path last = host::to_path(settings().value(last_folder_key).toString());
    const FolderChooserStart start = folder_chooser_start(last, host::to_path(QDir::homePath()));
    // A cancelled dialog returns an empty path, which replaces an earlier choice, so
    // remember_bundled_folder then leaves the setting as it was.
    chosen_ = ui::choose_folder(title, start.folder, start.selected);
    return chosen_;
}

void QtFrontend::remember_bundled_folder() {
    if (!chosen_.empty()) {
        settings().setValue(last_folder_key, host::to_qstring(host::comparable_path(chosen_)));
    }
}

std::filesystem::path QtFrontend::choose_save_path(const std::string& title,
                                                   const std::string& default_extension,
                                                   const std::vector<bundle::FileType>& file_types,
                                                   const std::string& initial_file,
                                                   const std::filesystem::path& initial_folder) {
    // The ui:: matters here and in the methods below: unqualified, the name would find the method
    // itself, not the free function.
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

void QtFrontend::show_problem(const std::string& title, const std::string& lead,
                              const bundle::Problem& problem) {
    ui::show_problem(title, lead, problem);
}

void QtFrontend::show_notes(const std::vector<bundle::Problem>& notes) { ui::show_notes(notes); }

std::optional<std::string> QtFrontend::show_package_warnings(
    const std::vector<bundle::Problem>& secrets, const std::vector<bundle::Problem>& warnings) {
    // The answer changes form here: true, to bundle anyway, becomes no value, and false, also
    // given after a stop signal, becomes the cancelled text.
    if (ui::ask_package_warnings(secrets, warnings)) {
        return std::nullopt;
    }
    return std::string(texts::cancelled);
}

bool QtFrontend::ask_bundle_anyway(const std::string& title, const std::string& text,
                                   bool cancel_by_default) {
    return ui::ask_bundle_anyway(title, text, cancel_by_default);
}

void QtFrontend::show_custom_messagebox(const std::string& message_text) {
    ui::show_custom_messagebox(message_text);
}

void QtFrontend::begin_progress(const std::string& title) { ui::begin_progress(title); }

void QtFrontend::update_progress(const std::string& current_file, std::size_t done,
                                 std::size_t total) {
    ui::update_progress(current_file, done, total);
}

void QtFrontend::end_progress() { ui::end_progress(); }

// A click on Cancel is noticed while update_progress lets events run, and once the progress has
// ended the answer is false again.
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
