// Peer credentials on macOS: getpeereid.
#include <unistd.h>

#include "velmar_posix/peer_credentials.h"

namespace velmar_posix {

std::optional<uid_t> peer_euid(int fd) {
  uid_t euid = 0;
  gid_t egid = 0;
  if (::getpeereid(fd, &euid, &egid) != 0) return std::nullopt;
  return euid;
}

}  // namespace velmar_posix
