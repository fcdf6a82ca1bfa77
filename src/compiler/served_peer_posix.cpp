#include <sys/socket.h>
#include <unistd.h>

#include "compiler/served_peer.h"

namespace kpa::compiler {

bool served_by_own_user(qintptr descriptor) {
    const int fd = static_cast<int>(descriptor);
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

}  // namespace kpa::compiler
