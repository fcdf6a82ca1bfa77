/*
 * On POSIX the answer comes whole from mpy_cross's peer check.
 */
#include "compiler/served_peer.h"

#include "peer_user.h"

namespace kpa::compiler {

bool served_by_own_user(qintptr descriptor) {
    // QLocalSocket hands out a qintptr; a POSIX descriptor is an int.
    return mpy_cross::peer_is_own_user(static_cast<int>(descriptor));
}

}  // namespace kpa::compiler
