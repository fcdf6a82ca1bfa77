#pragma once

#include <QRect>
#include <QSize>

class QWidget;

namespace kpa::ui {

// Where a window of `size` goes centred on `area` (a screen's free area, or the window it
// follows), kept inside the area where it fits, its top-left corner inside it where it does not.
QRect centred_in(QSize size, QRect area);

// Once `window` is shown and has its size, moves it to the centre of the visible window it
// follows or, without one (the hidden main window), of the screen it is on. Qt would place a
// dialog over its hidden parent, in the screen's top-left corner.
void centre_when_shown(QWidget& window);

}  // namespace kpa::ui
