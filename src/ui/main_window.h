#pragma once

class QMainWindow;

namespace kpa::ui {

// The hidden main window that owns the choosers and notices; null before start_user_interface.
QMainWindow* main_window();

}  // namespace kpa::ui
