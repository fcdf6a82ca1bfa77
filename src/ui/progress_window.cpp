/*
 * Builds a fixed-width column of title, file, bar, count and Cancel, and refills the middle three
 * on each update. The window neither shows itself nor acts on Cancel: its owner connects the
 * button and lets events run so that updates are painted.
 */
#include "ui/progress_window.h"

#include "texts/texts.h"

namespace kpa::ui {

namespace {
constexpr int window_width = 360;
}

ProgressWindow::ProgressWindow(const QString& title)
    : QWidget(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::CustomizeWindowHint) {
    setWindowTitle(title);
    setFixedWidth(window_width);
    title_label_.setText(title);
    title_label_.setTextFormat(Qt::PlainText);
    file_label_.setTextFormat(Qt::PlainText);
    // A long path must not widen the window.
    file_label_.setMinimumWidth(0);
    file_label_.setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    count_label_.setTextFormat(Qt::PlainText);
    bar_.setTextVisible(false);
    layout_.addWidget(&title_label_);
    layout_.addWidget(&file_label_);
    layout_.addWidget(&bar_);
    layout_.addWidget(&count_label_);
    cancel_button_.setText(QString::fromUtf8(texts::cancel_button.data(),
                                             static_cast<qsizetype>(texts::cancel_button.size())));
    layout_.addWidget(&cancel_button_, 0, Qt::AlignRight);
    setLayout(&layout_);
}

void ProgressWindow::update_state(const QString& current_file, std::size_t done,
                                  std::size_t total) {
    file_label_.setText(current_file);
    // The range goes first, since QProgressBar ignores a value outside it: going from 3 of 3 to 5
    // of 10 in the other order would lose the 5.
    bar_.setRange(0, static_cast<int>(total));
    bar_.setValue(static_cast<int>(done));
    count_label_.setText(QStringLiteral("%1 of %2 files").arg(done).arg(total));
}

}  // namespace kpa::ui
