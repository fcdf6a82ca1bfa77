#pragma once

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>
#include <cstddef>

namespace kpa::ui {

// The small window that shows long work: what is being done, the file at hand, how many files
// are done of how many in all, and Cancel.
class ProgressWindow : public QWidget {
public:
    explicit ProgressWindow(const QString& title);

    void update_state(const QString& current_file, std::size_t done, std::size_t total);

    QLabel& title_label() { return title_label_; }
    QLabel& file_label() { return file_label_; }
    QLabel& count_label() { return count_label_; }
    QProgressBar& bar() { return bar_; }
    QPushButton& cancel_button() { return cancel_button_; }

private:
    // Declared before the widgets so that they go first and leave the layout empty.
    QVBoxLayout layout_;
    QLabel title_label_;
    QLabel file_label_;
    QProgressBar bar_;
    QLabel count_label_;
    QPushButton cancel_button_;
};

}  // namespace kpa::ui
