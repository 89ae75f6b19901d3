// A plain connect to the application's socket, and the peer's user.
#include "socket_probe.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "velmar_posix/peer_credentials.h"
#include "velmar_posix/socket_path_limit.h"
#include "velmar_posix/unique_fd.h"
#include "velmar_posix/unix_socket.h"

namespace wire {

// Makes one bounded connection attempt and sorts the result into a kind for the caller and a
// detail for people. The path is checked before any socket is made, and those early returns set
// only the detail, since a new state already has the kind kUnusable. A connection alone is not
// enough: the peer's user is looked up on the connected socket and must be allowed for our
// effective user before the answer becomes kAnswers. The descriptor is owned by a UniqueFd, so
// each return closes it.
SocketState probe_socket(const std::string& path, std::chrono::milliseconds wait) {
  using Kind = SocketState::Kind;
  SocketState state;
  if (path.empty()) {
    state.detail = "no socket path: neither VELMAR_SOCKET nor a home directory is set";
    return state;
  }
  if (path.size() > velmar_posix::MAX_SOCKET_PATH_BYTES) {
    state.detail =
        "the path is longer than " + std::to_string(velmar_posix::MAX_SOCKET_PATH_BYTES) + " bytes";
    return state;
  }
  sockaddr_un address;
  const std::optional<std::size_t> address_size = velmar_posix::fill_socket_address(path, address);
  if (!address_size) {
    state.detail = "the path holds a NUL byte";
    return state;
  }
  const velmar_posix::UniqueFd fd = velmar_posix::new_unix_socket(/*nonblocking=*/true);
  if (!fd.valid()) {
    state.detail = std::string("cannot make a socket: ") + std::strerror(errno);
    return state;
  }
  const int error =
      velmar_posix::connect_within(fd.get(), address, static_cast<socklen_t>(*address_size), wait);
  switch (error) {
    case 0: break;
    case ENOENT:
      state.kind = Kind::kNoSocket;
      state.detail = "no socket there: Velmar is not running";
      return state;
    case ECONNREFUSED:
    case EACCES:
    case EPERM:
    case ENOTSOCK:
      state.kind = Kind::kRefused;
      state.detail = std::string("nothing usable listens: ") + std::strerror(error);
      return state;
    // On Linux a non-blocking connect to a Unix socket gives EAGAIN when the listener's backlog is
    // full, so a listener that is there but slow counts as busy, like a timeout.
    case EAGAIN:
    case ETIMEDOUT:
      state.kind = Kind::kBusy;
      state.detail = "no connection within " + std::to_string(wait.count()) + " ms";
      return state;
    default:
      state.kind = Kind::kUnusable;
      state.detail = std::string("cannot connect: ") + std::strerror(error);
      return state;
  }
  state.peer = velmar_posix::peer_euid(fd.get());
  // An unknown user is turned away like a wrong one, and testing for it first keeps the
  // dereference valid. In both cases state.peer stays as found, so the caller can tell them apart.
  if (!state.peer || !velmar_posix::peer_allowed(*state.peer, ::geteuid())) {
    state.kind = Kind::kOtherUser;
    state.detail = state.peer ? "the listener runs as user " + std::to_string(*state.peer) +
                                    ", whom the hook does not believe"
                              : "the listener's user cannot be told, so the hook does not "
                                "believe it";
    return state;
  }
  state.kind = Kind::kAnswers;
  state.detail = "an application answers (user " + std::to_string(*state.peer) + ")";
  return state;
}

}  // namespace wire
