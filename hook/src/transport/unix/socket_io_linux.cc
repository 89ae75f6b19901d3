// Socket flags and peer credentials on Linux.
#include <sys/socket.h>

#include <cerrno>

#include "transport/unix/socket_io.h"

namespace transport::unix {

velmar_protocol::Result<UniqueFd, IoError> new_stream_socket() {
  // Setting close-on-exec at creation leaves no gap in which another thread's fork and exec could
  // inherit the socket.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return velmar_protocol::fail(IoError::from_errno(errno));
  return fd;
}

// May send fewer than `size` bytes; -1 leaves the reason in errno. MSG_NOSIGNAL turns a closed
// peer into EPIPE instead of a SIGPIPE.
std::ptrdiff_t send_some(int fd, const char* data, std::size_t size) {
  return ::send(fd, data, size, MSG_NOSIGNAL);
}

velmar_protocol::Result<std::uint64_t, IoError> peer_euid(int fd) {
  ucred credentials{};
  socklen_t size = sizeof(credentials);
  // The kernel recorded these credentials when the connection was made; later uid changes don't
  // show.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
    return velmar_protocol::fail(IoError::from_errno(errno));
  }
  return static_cast<std::uint64_t>(credentials.uid);
}

}  // namespace transport::unix
