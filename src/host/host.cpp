#include "host/host.h"

#include <cstdio>

namespace kpa::bundle {

std::string describe_abnormal_end(int code, bool windows_host) {
    if (windows_host) {
        char hex[16];
        std::snprintf(hex, sizeof(hex), "%X", static_cast<unsigned>(code));
        return "crashed with exception code 0x" + std::string(hex);
    }
    const std::string name = signal_name(code);
    return "was ended by signal " + std::to_string(code) + (name.empty() ? "" : " (" + name + ")");
}

}  // namespace kpa::bundle
