#include <string.h>
#include <sys/utsname.h>

#include "bundle/host.h"

namespace kpa::bundle {

HostIdentity current_host() {
    // Not QSysInfo: it reports aarch64 as "arm64", and the compiler table is written for uname's
    // names.
    utsname names{};
    if (uname(&names) != 0) {
        return {};
    }
    return {names.sysname, names.machine};
}

std::string signal_name(int number) {
    const char* name = ::strsignal(number);
    return name != nullptr ? std::string(name) : std::string();
}

}  // namespace kpa::bundle
