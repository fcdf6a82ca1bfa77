#pragma once

#include <QIcon>

namespace kpa::app {

// The application's icon in every size the program carries, for its windows.
QIcon application_icon();

}  // namespace kpa::app
