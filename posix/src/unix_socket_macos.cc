// A new Unix-domain socket on macOS, which has no SOCK_CLOEXEC: the flag is set right after
// creation. A program that starts processes from another thread could leak the socket in
// between; none here does.
#include <fcntl.h>
#include <sys/socket.h>

#include "velmar_posix/unix_socket.h"

namespace velmar_posix {

UniqueFd new_unix_socket() {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
  if (!fd.valid()) return fd;
  const int flags = ::fcntl(fd.get(), F_GETFD);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFD, flags | FD_CLOEXEC) != 0) fd.reset();  // keeps errno
  return fd;
}

}  // namespace velmar_posix
