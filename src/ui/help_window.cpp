/*
 * Builds and runs the small fixed-size window that shows a message, a link to the manifest
 * documentation and an OK button. run places and shows it, then blocks in its own event loop; the
 * button, the keys and the window manager lead to closeEvent, which ends that loop. The link is a
 * plain label whose mouse presses reach the window through an event filter.
 */
#include "ui/help_window.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPalette>
#include <QScreen>
#include <QUrl>

#include "texts/texts.h"
#include "ui/ui.h"

namespace kpa::ui {

namespace {
constexpr int window_width = 300;
constexpr int window_height = 150;
// Leaves 10 pixels on either side of the message in the 300 pixel window.
constexpr int wrap_width = 280;
constexpr int message_padding = 5;
constexpr int link_padding = 4;
constexpr int button_padding = 5;

// A string_view need not end in a null character, so its size is passed along.
QString q(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}
}  // namespace

HelpWindow::HelpWindow(const std::string& message_text)
    : message_label_(QString::fromStdString(message_text)),
      link_label_(q(texts::help_link_text)),
      ok_button_(q(texts::ok_button)) {
    setWindowTitle(q(texts::help_window_title));
    setFixedSize(window_width, window_height);
    // Closing this window must not count as closing the application's last one, which would make
    // Qt quit.
    setAttribute(Qt::WA_QuitOnClose, false);

    // Texts come from the run (and from the manifest's own field names): never rich text.
    message_label_.setTextFormat(Qt::PlainText);
    message_label_.setWordWrap(true);
    message_label_.setFixedWidth(wrap_width);
    message_label_.setAlignment(Qt::AlignHCenter | Qt::AlignTop);

    link_label_.setTextFormat(Qt::PlainText);
    QPalette link_palette = link_label_.palette();
    link_palette.setColor(QPalette::WindowText, Qt::blue);
    link_label_.setPalette(link_palette);
    link_label_.setCursor(Qt::PointingHandCursor);
    link_label_.installEventFilter(this);

    connect(&ok_button_, &QPushButton::clicked, this, &QWidget::close);

    // Padding above and below each widget, as separate gaps that add up between neighbours;
    // what is left of the fixed height stays empty at the bottom.
    layout_.setContentsMargins(0, 0, 0, 0);
    layout_.setSpacing(0);
    // Keeps the layout from setting size limits of its own, so that a long message cannot enlarge
    // the window.
    layout_.setSizeConstraint(QLayout::SetNoConstraint);
    layout_.addSpacing(message_padding);
    layout_.addWidget(&message_label_, 0, Qt::AlignHCenter);
    // Neighbouring paddings add up: 5 below the message and 4 above the link make a gap of 9.
    layout_.addSpacing(message_padding + link_padding);
    layout_.addWidget(&link_label_, 0, Qt::AlignHCenter);
    layout_.addSpacing(link_padding + button_padding);
    layout_.addWidget(&ok_button_, 0, Qt::AlignHCenter);
    layout_.addSpacing(button_padding);
    layout_.addStretch(1);
    setLayout(&layout_);
}

void HelpWindow::run() {
    // Styles, layout and queued events are settled first, and the move comes before show, so that
    // the window appears in its final place.
    ensurePolished();
    layout_.activate();
    QCoreApplication::sendPostedEvents();
    const QScreen* screen = this->screen();
    if (screen != nullptr) {
        move(centred_position(screen->size(), size()));
    }
    show();
    loop_.exec();
}

// Not a dialog, so Enter and Escape do nothing by themselves; a user expects them to answer it.
void HelpWindow::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Escape:
            close();
            return;
        default:
            QWidget::keyPressEvent(event);
    }
}

void HelpWindow::closeEvent(QCloseEvent* event) {
    // Quitting the loop is what lets run return; when the window was only shown, there is no
    // running loop and quit does nothing.
    event->accept();
    loop_.quit();
}

bool HelpWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == &link_label_ && event->type() == QEvent::MouseButtonPress) {
        const auto* press = static_cast<const QMouseEvent*>(event);
        if (press->button() == Qt::LeftButton) {
            open_link(press);
            // The press is used up here; other buttons and other events go on to the label as
            // usual.
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

QPoint centred_position(QSize screen, QSize window) {
    // Each half is rounded by itself: a width of 1000 and a window of 301 give 500 - 150 = 350,
    // where halving the difference would give 349. A window larger than the screen gets a negative
    // position.
    return {screen.width() / 2 - window.width() / 2, screen.height() / 2 - window.height() / 2};
}

void open_link(const QMouseEvent* /*event*/) {
    QDesktopServices::openUrl(QUrl(QString::fromStdString(manifest_help_url())));
}

}  // namespace kpa::ui
