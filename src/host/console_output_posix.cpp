#include "host/console_output.h"

namespace kpa::host {

struct ConsoleOutput::Stream {};

ConsoleOutput::ConsoleOutput() = default;
ConsoleOutput::~ConsoleOutput() = default;

}  // namespace kpa::host
