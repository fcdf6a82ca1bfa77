#pragma once

#include <string>
#include <string_view>

// What the command line prints to a terminal: names come from folders anyone may have made, and a
// control character in one (an escape sequence, say) could drive the terminal that shows it.
namespace kpa::console {

// `text` with every control character but the line break and the tab, and every C1 control,
// written as \xNN (the bytes of a C1 control's UTF-8 form), and every bidirectional control and
// line or paragraph separator as \uXXXX (a right-to-left override would reorder the line, a
// separator break it); everything else, bytes that are not UTF-8 included, as it is.
std::string terminal_text(std::string_view text);

}  // namespace kpa::console
