/*
 * Answers questions about a host from the arguments it is given, without asking the system, so the
 * rows for Windows and POSIX can run on either. The one host-dependent step is signal_name, which
 * the host's own source supplies.
 */
#include "host/host.h"

#include <algorithm>
#include <cstdio>

namespace kpa::host {

std::string describe_abnormal_end(int code, bool windows_host) {
    if (windows_host) {
        char hex[16];
        // The cast prints a negative code as its unsigned bit pattern: -1073741819 gives C0000005.
        std::snprintf(hex, sizeof(hex), "%X", static_cast<unsigned>(code));
        return "crashed with exception code 0x" + std::string(hex);
    }
    const std::string name = signal_name(code);
    return "was ended by signal " + std::to_string(code) + (name.empty() ? "" : " (" + name + ")");
}

bool lacks_window_system(const std::string& system,
                         const std::function<std::string(const char*)>& variable) {
    std::string name = system;
    // Lowers ASCII letters only, whatever the locale, so "FreeBSD" becomes "freebsd" and matches
    // the "bsd" ending.
    std::transform(name.begin(), name.end(), name.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    const bool x11_or_wayland_host =
        name == "linux" || name.ends_with("bsd") || name == "dragonfly";
    if (!x11_or_wayland_host) {
        return false;
    }
    for (const char* setting : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        // A variable set to an empty value counts as unset.
        if (!variable(setting).empty()) {
            return false;
        }
    }
    return true;
}

ConsoleStop console_stop(unsigned long event) {
    // The events' numbers as wincon.h gives them, so that every host can test this row.
    constexpr unsigned long ctrl_c = 0, ctrl_break = 1, close = 2, logoff = 5, shutdown = 6;
    constexpr int sigint = 2, sighup = 1;
    switch (event) {
        case ctrl_c:
        case ctrl_break:
            return {sigint, false};
        case close:
        case logoff:
        case shutdown:
            return {sighup, true};
        default:
            return {};
    }
}

}  // namespace kpa::host
