#pragma once

#include <QEventLoop>
#include <QLabel>
#include <QPoint>
#include <QPushButton>
#include <QSize>
#include <QVBoxLayout>
#include <QWidget>
#include <string>

class QMouseEvent;

namespace kpa::ui {

// The help window of show_custom_messagebox: its own top-level window (never a child of the
// hidden main window) with the message, the link to the manifest documentation and OK.
class HelpWindow : public QWidget {
public:
    explicit HelpWindow(const std::string& message_text);

    // Shows the window centred on its screen and returns once it has been closed, by OK or by
    // the window manager.
    void run();

    QLabel& message_label() { return message_label_; }
    QLabel& link_label() { return link_label_; }
    QPushButton& ok_button() { return ok_button_; }

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Declared before the widgets so that they go first and leave the layout empty.
    QVBoxLayout layout_;
    QLabel message_label_;
    QLabel link_label_;
    QPushButton ok_button_;
    QEventLoop loop_;
};

// Top-left corner that centres a window of `window` size on a screen of `screen` size, each
// half rounded down.
QPoint centred_position(QSize screen, QSize window);

// Opens the manifest documentation page in the user's browser. The click is not used.
void open_link(const QMouseEvent* event);

}  // namespace kpa::ui
