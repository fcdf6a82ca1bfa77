/*
 * Puts together the version text, three lines each ended by a line break: the program, its
 * compiler, and the MicroPython for trying.
 */
#include "version/version.h"

namespace kpa::version {

std::string version_text() {
    std::string text;
    text.append(program_name).append(" ").append(program_version).append("\n");
    text.append("compiler: ").append(compiler_micropython_version);
    text.append(" (").append(compiler_description).append(")\n");
    text.append("try: MicroPython ")
        .append(try_micropython_version)
        .append(" (WebAssembly port)\n");
    return text;
}

}  // namespace kpa::version
