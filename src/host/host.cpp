#include "host/host.h"

#include <algorithm>
#include <cstdio>

namespace kpa::host {

std::string describe_abnormal_end(int code, bool windows_host) {
    if (windows_host) {
        char hex[16];
        std::snprintf(hex, sizeof(hex), "%X", static_cast<unsigned>(code));
        return "crashed with exception code 0x" + std::string(hex);
    }
    const std::string name = signal_name(code);
    return "was ended by signal " + std::to_string(code) + (name.empty() ? "" : " (" + name + ")");
}

bool lacks_window_system(const std::string& system,
                         const std::function<std::string(const char*)>& variable) {
    std::string name = system;
    std::transform(name.begin(), name.end(), name.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    const bool x11_or_wayland_host =
        name == "linux" || name.ends_with("bsd") || name == "dragonfly";
    if (!x11_or_wayland_host) {
        return false;
    }
    for (const char* setting : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        if (!variable(setting).empty()) {
            return false;
        }
    }
    return true;
}

}  // namespace kpa::host
