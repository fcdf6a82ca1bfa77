#pragma once

#include <QApplication>
#include <QTimer>
#include <QWidget>
#include <functional>

#include "gtest/gtest.h"
#include "ui/ui.h"

// Real widgets on Qt's offscreen platform, and a way to act on a window that a blocking call
// has just opened.
namespace kpa::ui::test {

// The offscreen platform is chosen by widgets_test_main.cpp, before the application starts.
inline void start_offscreen_user_interface() { start_user_interface(); }

// Once a visible window of type `Window` is up, calls `act` with it from inside the event loop
// that shows it. `act` must close the window in the end, or the blocking call never returns.
template <typename Window>
void when_shown(std::function<void(Window&)> act, int attempts = 500) {
    QTimer::singleShot(10, [act, attempts] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (auto* window = dynamic_cast<Window*>(widget); window && window->isVisible()) {
                act(*window);
                return;
            }
        }
        if (attempts > 0) {
            when_shown<Window>(act, attempts - 1);
        } else {
            ADD_FAILURE() << "the expected window never showed";
        }
    });
}

}  // namespace kpa::ui::test
