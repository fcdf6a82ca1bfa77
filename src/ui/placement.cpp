/*
 * Centres a window once it has its size: centre_when_shown queues the move, area_for picks the
 * area to centre on, and centred_in works out the position.
 */
#include "ui/placement.h"

#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <algorithm>

namespace kpa::ui {

QRect centred_in(QSize size, QRect area) {
    // A window larger than the area gives a negative margin, held at 0: 500 wide on 400 starts at
    // the left edge, not 50 before it.
    const int x = area.left() + std::max(0, (area.width() - size.width()) / 2);
    const int y = area.top() + std::max(0, (area.height() - size.height()) / 2);
    return {QPoint(x, y), size};
}

namespace {

QRect area_for(const QWidget& window) {
    if (const QWidget* parent = window.parentWidget(); parent != nullptr && parent->isVisible()) {
        return parent->window()->frameGeometry();
    }
    const QScreen* screen = window.screen();
    if (screen == nullptr) {
        screen = QGuiApplication::primaryScreen();
    }
    return screen == nullptr ? QRect() : screen->availableGeometry();
}

}  // namespace

void centre_when_shown(QWidget& window) {
    // Queued: it runs in the event loop that shows the window, after the window took its size.
    QTimer::singleShot(0, &window, [&window] {
        // The window is also the timer's context, so the call is dropped if the window is
        // destroyed first.
        const QRect area = area_for(window);
        if (!area.isEmpty()) {
            window.move(centred_in(window.frameGeometry().size(), area).topLeft());
        }
    });
}

}  // namespace kpa::ui
