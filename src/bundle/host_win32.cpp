#include <io.h>

#include <QCoreApplication>
#include <QStringList>
#include <QSysInfo>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <system_error>

#include "bundle/error.h"
#include "bundle/host.h"
#include "bundle/paths.h"

namespace kpa::bundle {

HostIdentity current_host() {
    return {"windows", QSysInfo::currentCpuArchitecture().toStdString()};
}

// Windows programs end by exception codes, not signals.
std::string signal_name(int /*number*/) { return {}; }

// argv is in the ANSI code page, which cannot hold every name; Qt reads the wide command line.
std::vector<std::filesystem::path> program_arguments(int /*argc*/, char** /*argv*/) {
    std::vector<std::filesystem::path> arguments;
    const QStringList all = QCoreApplication::arguments();
    for (qsizetype i = 1; i < all.size(); ++i) {
        arguments.push_back(to_path(all[i]));
    }
    return arguments;
}

// _dup2 on descriptor 1 also sets the process's standard output handle, which children inherit.
int divert_standard_output() {
    std::cout.flush();
    std::fflush(stdout);
    const int out = _fileno(stdout);
    const int saved = _dup(out);
    if (saved < 0 || _dup2(_fileno(stderr), out) < 0) {
        const std::error_code error(errno, std::generic_category());
        if (saved >= 0) {
            _close(saved);
        }
        throw Error("Cannot send the standard output to the standard error: " + error.message());
    }
    return saved;
}

void restore_standard_output(int saved) {
    std::cout.flush();
    std::fflush(stdout);
    _dup2(saved, _fileno(stdout));
    _close(saved);
}

}  // namespace kpa::bundle
