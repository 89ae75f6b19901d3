// The user id of the process at the other end of a connected Unix-domain socket.
#pragma once

#include <sys/types.h>

#include <optional>

namespace monitor {

// Nothing when the system cannot tell.
std::optional<uid_t> peer_uid(int fd);

// Whether a client running as `peer` may talk to a monitor running as `self`: the same
// user, or root.
inline bool peer_allowed(uid_t peer, uid_t self) { return peer == self || peer == 0; }

}  // namespace monitor
