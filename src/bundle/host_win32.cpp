#include <QSysInfo>

#include "bundle/host.h"

namespace kpa::bundle {

HostIdentity current_host() {
    return {"windows", QSysInfo::currentCpuArchitecture().toStdString()};
}

// Windows programs end by exception codes, not signals.
std::string signal_name(int /*number*/) { return {}; }

}  // namespace kpa::bundle
