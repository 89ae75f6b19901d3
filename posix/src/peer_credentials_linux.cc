// Peer credentials on Linux: SO_PEERCRED.
#include <sys/socket.h>

#include "velmar_posix/peer_credentials.h"

namespace velmar_posix {

std::optional<uid_t> peer_euid(int fd) {
  ucred credentials{};
  socklen_t size = sizeof(credentials);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return std::nullopt;
  return credentials.uid;
}

}  // namespace velmar_posix
