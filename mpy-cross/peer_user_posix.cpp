/*
 * Compares the kernel's user id for a socket's peer with this process's effective one; a failed
 * query counts as another user.
 */
#include <sys/socket.h>
#include <unistd.h>

#include "peer_user.h"

namespace kpa::mpy_cross {

bool peer_is_own_user(int fd) {
#if defined(SO_PEERCRED)
    ucred peer{};
    socklen_t size = sizeof peer;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::geteuid();
#else
    uid_t uid = 0;
    gid_t gid = 0;
    return ::getpeereid(fd, &uid, &gid) == 0 && uid == ::geteuid();
#endif
}

}  // namespace kpa::mpy_cross
