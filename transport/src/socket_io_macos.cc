// Socket flags on macOS.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "velmar_posix/unix_socket.h"
#include "velmar_transport/socket_io.h"

namespace transport::unix {

// Creates stream sockets that never raise SIGPIPE and sends on them. The option is set once at
// creation, and send_some relies on it.
velmar_protocol::Result<velmar_posix::UniqueFd, IoError> new_stream_socket() {
  velmar_posix::UniqueFd fd = velmar_posix::new_unix_socket();
  if (!fd.valid()) return velmar_protocol::fail(IoError::from_errno(errno));
  const int on = 1;
  // Must succeed before the socket is handed out, since send_some passes no flag of its own.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof(on)) != 0) {
    return velmar_protocol::fail(IoError::from_errno(errno));
  }
  return fd;
}

std::ptrdiff_t send_some(int fd, const char* data, std::size_t size) {
  return ::send(fd, data, size, 0);  // SO_NOSIGPIPE is set on the socket
}

}  // namespace transport::unix
