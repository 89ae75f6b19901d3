// Peer credentials on macOS: getpeereid.
#include "peer.h"

#include <unistd.h>

namespace monitor {

std::optional<uid_t> peer_uid(int fd) {
  uid_t uid = 0;
  gid_t gid = 0;
  if (::getpeereid(fd, &uid, &gid) != 0) return std::nullopt;
  return uid;
}

}  // namespace monitor
