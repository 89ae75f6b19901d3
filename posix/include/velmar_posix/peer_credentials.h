// Who is at the other end of a connected Unix-domain socket.
#pragma once

#include <sys/types.h>

#include <optional>

namespace velmar_posix {

// The effective user id of the peer; nothing, with errno set, when the system cannot tell.
// (per OS)
std::optional<uid_t> peer_euid(int fd);

// Whoever can create the socket file could answer in the application's place, or ask it
// things: only a peer of this process's own user, or root, is believed.
inline bool peer_allowed(uid_t peer, uid_t self) { return peer == self || peer == 0; }

}  // namespace velmar_posix
