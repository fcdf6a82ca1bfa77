#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QSocketNotifier>
#include <QStringList>
#include <QTimer>
#include <chrono>
#include <memory>
#include <utility>

#include "host/error.h"
#include "host/host.h"
#include "host/paths.h"
#include "texts/texts.h"
#include "ui/help_window.h"
#include "ui/main_window.h"
#include "ui/notice_text.h"
#include "ui/placement.h"
#include "ui/progress_window.h"
#include "ui/ui.h"

namespace kpa::ui {

namespace {

std::unique_ptr<QMainWindow> hidden_main_window;

ProgressClock progress_clock;

std::chrono::steady_clock::time_point progress_now() {
    return progress_clock ? progress_clock() : std::chrono::steady_clock::now();
}

struct ProgressState {
    bool active = false;
    bool cancelled = false;
    QString title;
    std::chrono::steady_clock::time_point began;
    std::unique_ptr<ProgressWindow> window;
};
ProgressState progress;

// The chooser, notice or help window waiting for the user, which a stop signal closes.
QPointer<QWidget> waiting_window;
// What hears of a stop signal while a dialog's event loop runs: the signal pipe where the host
// has one, else a poll of the flag.
std::unique_ptr<QSocketNotifier> stop_notifier;
std::unique_ptr<QTimer> stop_poll;
constexpr int stop_poll_ms = 100;

void close_waiting_window() {
    if (QWidget* window = waiting_window.data()) {
        if (auto* dialog = qobject_cast<QDialog*>(window)) {
            dialog->done(QDialog::Rejected);
        } else {
            window->close();
        }
    }
}

void watch_stop_signals() {
    if (stop_notifier || stop_poll) {
        return;
    }
    if (const int pipe = host::stop_signal_pipe(); pipe >= 0) {
        stop_notifier = std::make_unique<QSocketNotifier>(pipe, QSocketNotifier::Read);
        QObject::connect(stop_notifier.get(), &QSocketNotifier::activated, [] {
            host::drain_stop_signal_pipe();
            close_waiting_window();
        });
        return;
    }
    stop_poll = std::make_unique<QTimer>();
    QObject::connect(stop_poll.get(), &QTimer::timeout, [] {
        if (host::stop_signal() != 0) {
            close_waiting_window();
        }
    });
    stop_poll->start(stop_poll_ms);
}

// Marks `window` as the one waiting for the user while it lives.
class Waiting {
public:
    explicit Waiting(QWidget* window) : previous_(waiting_window) { waiting_window = window; }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;
    ~Waiting() { waiting_window = previous_; }

private:
    QPointer<QWidget> previous_;
};

// After a stop signal no dialog opens: the run is on its way to its end.
bool stopping() { return host::stop_signal() != 0; }

QString q(const std::string& text) { return QString::fromStdString(text); }

// A notice's own text, which may quote the package (its names, its lines): nothing in it may
// drive the layout, as a right-to-left override in a file name would.
QString notice(const std::string& text) { return shown_message(text); }

// An empty path when the dialog was cancelled.
std::filesystem::path run_file_dialog(QFileDialog& dialog) {
    end_progress();
    if (stopping()) {
        return {};
    }
    const Waiting waiting(&dialog);
    centre_when_shown(dialog);
    if (dialog.exec() != QDialog::Accepted) {
        return {};
    }
    const QStringList files = dialog.selectedFiles();
    if (files.isEmpty()) {
        return {};
    }
    return host::to_path(QDir::toNativeSeparators(files.first()));
}

// `format`: plain text, or rich text whose every part from the package has been escaped.
void show_notice(QMessageBox::Icon icon, const std::string& title, const QString& text,
                 Qt::TextFormat format = Qt::PlainText) {
    end_progress();
    if (stopping()) {
        return;
    }
    QMessageBox box(icon, q(title), text, QMessageBox::Ok, main_window());
    box.setTextFormat(format);
    const Waiting waiting(&box);
    centre_when_shown(box);
    box.exec();
}

}  // namespace

QMainWindow* main_window() { return hidden_main_window.get(); }

void start_user_interface() {
    if (QApplication::instance() == nullptr) {
        throw host::Error("The dialogs cannot start: the process has no QApplication");
    }
    // The main event loop never runs; closing a notice or the help window must not end anything.
    QApplication::setQuitOnLastWindowClosed(false);

    if (!hidden_main_window) {
        hidden_main_window = std::make_unique<QMainWindow>();
        // Widgets must go before the application object does, not at the end of the process.
        qAddPostRoutine([] {
            progress.window.reset();
            stop_notifier.reset();
            stop_poll.reset();
            hidden_main_window.reset();
        });
    }
    watch_stop_signals();
    QMainWindow* main = hidden_main_window.get();
    main->hide();
    main->setWindowFlag(Qt::WindowStaysOnTopHint, true);
    main->raise();
    // Lets the first chooser open in front of other applications, and no longer than that.
    QTimer::singleShot(0, main, [main] { main->setWindowFlag(Qt::WindowStaysOnTopHint, false); });
}

std::filesystem::path choose_folder(const std::string& title,
                                    const std::filesystem::path& initial_folder,
                                    const std::filesystem::path& selected) {
    QFileDialog dialog(main_window(), q(title));
    if (!initial_folder.empty()) {
        dialog.setDirectory(host::to_qstring(initial_folder));
    }
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    if (!selected.empty()) {
        dialog.selectFile(host::to_qstring(selected));
    }
    return run_file_dialog(dialog);
}

std::filesystem::path choose_save_path(const std::string& title,
                                       const std::string& default_extension,
                                       const std::vector<FileType>& file_types,
                                       const std::string& initial_file,
                                       const std::filesystem::path& initial_folder) {
    // The static QFileDialog helpers ignore the default suffix.
    QFileDialog dialog(main_window(), q(title));
    if (!initial_folder.empty()) {
        dialog.setDirectory(host::to_qstring(initial_folder));
    }
    // Wide enough for the Size, Type and Date columns beside the names, within the screen.
    QSize size(save_chooser_width, save_chooser_height);
    if (const QScreen* screen = dialog.screen(); screen != nullptr) {
        size = size.boundedTo(screen->availableGeometry().size());
    }
    dialog.resize(size);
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
    show_notice(QMessageBox::Warning, title, notice(text));
}

namespace {

bool ask_bundle_anyway(const std::string& title, const QString& text, Qt::TextFormat format,
                       bool cancel_by_default) {
    end_progress();
    if (stopping()) {
        return false;
    }
    QMessageBox box(QMessageBox::Warning, q(title), text, QMessageBox::NoButton, main_window());
    box.setTextFormat(format);
    QPushButton* bundle_anyway =
        box.addButton(q(std::string(texts::bundle_anyway_button)), QMessageBox::AcceptRole);
    QPushButton* cancel =
        box.addButton(q(std::string(texts::cancel_bundling_button)), QMessageBox::RejectRole);
    box.setDefaultButton(cancel_by_default ? cancel : bundle_anyway);
    box.setEscapeButton(cancel);
    const Waiting waiting(&box);
    centre_when_shown(box);
    box.exec();
    return box.clickedButton() == bundle_anyway && !stopping();
}

}  // namespace

bool ask_bundle_anyway(const std::string& title, const std::string& text, bool cancel_by_default) {
    return ask_bundle_anyway(title, notice(text), Qt::PlainText, cancel_by_default);
}

bool ask_package_warnings(const std::vector<bundle::Problem>& secrets,
                          const std::vector<bundle::Problem>& warnings) {
    return ask_bundle_anyway(std::string(texts::warning_title),
                             package_warnings_notice(secrets, warnings), Qt::RichText,
                             !secrets.empty());
}

void show_info(const std::string& title, const std::string& text) {
    show_notice(QMessageBox::Information, title, notice(text));
}

void show_error(const std::string& title, const std::string& text) {
    show_notice(QMessageBox::Critical, title, notice(text));
}

void show_notes(const std::vector<bundle::Problem>& notes) {
    show_notice(QMessageBox::Information, std::string(texts::note_title), notes_notice(notes),
                Qt::RichText);
}

void show_problem(const std::string& title, const std::string& lead,
                  const bundle::Problem& problem) {
    show_notice(QMessageBox::Critical, title, problem_notice(lead, problem), Qt::RichText);
}

void show_custom_messagebox(const std::string& message_text) {
    end_progress();
    if (stopping()) {
        return;
    }
    HelpWindow help(notice(message_text).toStdString());
    const Waiting waiting(&help);
    help.run();
}

void begin_progress(const std::string& title) {
    end_progress();
    progress.active = true;
    progress.cancelled = false;
    progress.title = shown_name(title);
    progress.began = progress_now();
}

void update_progress(const std::string& current_file, std::size_t done, std::size_t total) {
    if (!progress.active) {
        return;
    }
    if (!progress.window) {
        if (progress_now() - progress.began <= progress_delay) {
            return;
        }
        progress.window = std::make_unique<ProgressWindow>(progress.title);
        QObject::connect(&progress.window->cancel_button(), &QPushButton::clicked,
                         [] { progress.cancelled = true; });
        progress.window->show();
    }
    progress.window->update_state(shown_name(current_file), done, total);
    // The work runs on this thread: let the window paint and its Cancel be pressed.
    QApplication::processEvents();
}

void end_progress() {
    progress.window.reset();
    progress.active = false;
}

bool progress_cancelled() { return progress.active && progress.cancelled; }

void set_progress_clock(ProgressClock clock) { progress_clock = std::move(clock); }

}  // namespace kpa::ui
