// Socket flags on Linux.
#include <sys/socket.h>

#include <cerrno>

#include "velmar_posix/unix_socket.h"
#include "velmar_transport/socket_io.h"

namespace transport::unix {

// Creates stream sockets, turning a failure's errno into an IoError, and sends on them without
// raising SIGPIPE.
velmar_protocol::Result<velmar_posix::UniqueFd, IoError> new_stream_socket() {
  velmar_posix::UniqueFd fd = velmar_posix::new_unix_socket();
  if (!fd.valid()) return velmar_protocol::fail(IoError::from_errno(errno));
  return fd;
}

std::ptrdiff_t send_some(int fd, const char* data, std::size_t size) {
  // The flag covers one call only: a closed peer gives EPIPE.
  return ::send(fd, data, size, MSG_NOSIGNAL);
}

}  // namespace transport::unix
