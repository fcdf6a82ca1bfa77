#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kpa::tryout {

// One frame of a traceback, its file named by its path in the package where that can be told.
struct Frame {
    std::string file;  // "lib/face.py", or the base name the compiler embedded
    std::optional<int> line;
    std::string function;                 // "<module>"
    std::vector<std::string> candidates;  // the package's files of that base name, when several
};

struct NamedTraceback {
    std::string text;  // MicroPython's traceback with each frame's file named as in `frames`
    std::vector<Frame> frames;
};

// Names each frame's file of a MicroPython traceback ('  File "face.py", line 3, in <module>')
// by its path in the package. The compiler embeds a module's base name only, so a base name is
// looked up among `entries` (the archive's names below the package's folder, "lib/face.mpy"): a
// compiled module stands for its source (.mpy for .py). A name that several entries share is
// kept, with the candidates; a path in the runtime's file system (`/lib/PACKAGE/…`, a source
// shipped as it is) is made relative to the package.
NamedTraceback name_frames(std::string_view traceback, std::string_view package,
                           const std::vector<std::string>& entries);

}  // namespace kpa::tryout
