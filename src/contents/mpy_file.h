#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Compiled MicroPython modules (.mpy files) read from their bytes: never loaded, never run.
namespace kpa::contents {

// The four bytes that open every .mpy file.
struct MpyHeader {
    int version = 0;         // the format's major version: 6 for MicroPython 1.19 and later
    int sub_version = 0;     // 0 for MicroPython 1.19's own files
    int native_arch = 0;     // 0 for bytecode alone; else the machine its native code is for
    int small_int_bits = 0;  // how wide the integers it holds inline may be
};

// "6", or "6.1" for a later revision of the same major version.
std::string version_text(const MpyHeader& header);

// The header of `bytes` (a file's first bytes). Throws Error with the reason when they do not
// open a .mpy file.
MpyHeader read_mpy_header(std::string_view bytes);

// One `NAME = value` a module sets, the value as MicroPython literal syntax, its texts escaped as
// MicroPython's repr does (so a control character shows as \x1b).
struct ModuleConstant {
    std::string name;
    std::string value;
    bool operator==(const ModuleConstant&) const = default;
};

// The constants a module of version 6 sets at its top level, in the order of their first
// assignment (a later one replaces the value), read from its tables and its top-level code alone:
// texts, numbers, True, False and None, lists, tuples, dicts and sets of them, and calls such as
// float('928.0'), shown as 928.0, or set(). Throws Error saying where and why for a file that is
// not such a module, truncated or crafted.
std::vector<ModuleConstant> module_constants(std::string_view bytes);

}  // namespace kpa::contents
