#pragma once

#include <QtGlobal>

// Who is at the other end of the compile server's endpoint: one twin for POSIX (a Unix-domain
// socket) and one for Windows (a named pipe).
namespace kpa::compiler {

// True when the process serving the connected endpoint `descriptor` (QLocalSocket's) runs as this
// process's user.
bool served_by_own_user(qintptr descriptor);

}  // namespace kpa::compiler
