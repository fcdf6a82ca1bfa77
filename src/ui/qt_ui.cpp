#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QMainWindow>
#include <QMessageBox>
#include <QStringList>
#include <QTimer>
#include <memory>

#include "bundle/error.h"
#include "bundle/paths.h"
#include "ui/help_window.h"
#include "ui/main_window.h"
#include "ui/progress_window.h"
#include "ui/ui.h"

namespace kpa::ui {

namespace {

std::unique_ptr<QMainWindow> hidden_main_window;

// Quick work shows no window at all.
constexpr qint64 progress_delay_ms = 500;

struct ProgressState {
    bool active = false;
    QString title;
    QElapsedTimer clock;
    std::unique_ptr<ProgressWindow> window;
};
ProgressState progress;

QString q(const std::string& text) { return QString::fromStdString(text); }

// An empty path when the dialog was cancelled.
std::filesystem::path run_file_dialog(QFileDialog& dialog) {
    end_progress();
    if (dialog.exec() != QDialog::Accepted) {
        return {};
    }
    const QStringList files = dialog.selectedFiles();
    if (files.isEmpty()) {
        return {};
    }
    return bundle::to_path(QDir::toNativeSeparators(files.first()));
}

void show_notice(QMessageBox::Icon icon, const std::string& title, const std::string& text) {
    end_progress();
    QMessageBox box(icon, q(title), q(text), QMessageBox::Ok, main_window());
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

}  // namespace

QMainWindow* main_window() { return hidden_main_window.get(); }

void start_user_interface() {
    if (QApplication::instance() == nullptr) {
        throw bundle::Error("The dialogs cannot start: the process has no QApplication");
    }
    // The main event loop never runs; closing a notice or the help window must not end anything.
    QApplication::setQuitOnLastWindowClosed(false);

    if (!hidden_main_window) {
        hidden_main_window = std::make_unique<QMainWindow>();
        // Widgets must go before the application object does, not at the end of the process.
        qAddPostRoutine([] {
            progress.window.reset();
            hidden_main_window.reset();
        });
    }
    QMainWindow* main = hidden_main_window.get();
    main->hide();
    main->setWindowFlag(Qt::WindowStaysOnTopHint, true);
    main->raise();
    // Lets the first chooser open in front of other applications, and no longer than that.
    QTimer::singleShot(0, main, [main] { main->setWindowFlag(Qt::WindowStaysOnTopHint, false); });
}

std::filesystem::path choose_folder(const std::string& title) {
    QFileDialog dialog(main_window(), q(title));
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    return run_file_dialog(dialog);
}

std::filesystem::path choose_save_path(const std::string& title,
                                       const std::string& default_extension,
                                       const std::vector<FileType>& file_types,
                                       const std::string& initial_file) {
    // The static QFileDialog helpers ignore the default suffix.
    QFileDialog dialog(main_window(), q(title));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setOption(QFileDialog::DontConfirmOverwrite, false);
    QString suffix = q(default_extension);
    if (suffix.startsWith(QLatin1Char('.'))) {
        suffix.remove(0, 1);
    }
    dialog.setDefaultSuffix(suffix);
    QStringList filters;
    for (const FileType& type : file_types) {
        filters << q(type.label) + QStringLiteral(" (") + q(type.pattern) + QStringLiteral(")");
    }
    if (!filters.isEmpty()) {
        dialog.setNameFilters(filters);
    }
    if (!initial_file.empty()) {
        dialog.selectFile(q(initial_file));
    }
    return run_file_dialog(dialog);
}

void show_warning(const std::string& title, const std::string& text) {
    show_notice(QMessageBox::Warning, title, text);
}

void show_info(const std::string& title, const std::string& text) {
    show_notice(QMessageBox::Information, title, text);
}

void show_error(const std::string& title, const std::string& text) {
    show_notice(QMessageBox::Critical, title, text);
}

void show_custom_messagebox(const std::string& message_text) {
    end_progress();
    HelpWindow help(message_text);
    help.run();
}

void begin_progress(const std::string& title) {
    end_progress();
    progress.active = true;
    progress.title = q(title);
    progress.clock.start();
}

void update_progress(const std::string& current_file, std::size_t done, std::size_t total) {
    if (!progress.active) {
        return;
    }
    if (!progress.window) {
        if (progress.clock.elapsed() <= progress_delay_ms) {
            return;
        }
        progress.window = std::make_unique<ProgressWindow>(progress.title);
        progress.window->show();
    }
    progress.window->update_state(q(current_file), done, total);
    // The work runs on this thread; let the window paint without taking the user's input.
    QApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

void end_progress() {
    progress.window.reset();
    progress.active = false;
}

}  // namespace kpa::ui
