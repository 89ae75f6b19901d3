// A new Unix-domain socket on macOS, which has no SOCK_CLOEXEC nor SOCK_NONBLOCK: the flags
// are set right after creation. A program that starts processes from another thread could
// leak the socket in between; none here does.
#include <fcntl.h>
#include <sys/socket.h>

#include "velmar_posix/unix_socket.h"

namespace velmar_posix {

UniqueFd new_unix_socket(bool nonblocking) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
  if (!fd.valid()) return fd;
  const int flags = ::fcntl(fd.get(), F_GETFD);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFD, flags | FD_CLOEXEC) != 0) {
    fd.reset();  // keeps errno
    return fd;
  }
  if (nonblocking) {
    const int status = ::fcntl(fd.get(), F_GETFL);
    if (status < 0 || ::fcntl(fd.get(), F_SETFL, status | O_NONBLOCK) != 0) fd.reset();
  }
  return fd;
}

}  // namespace velmar_posix
