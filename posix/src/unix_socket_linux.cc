// A new Unix-domain socket on Linux: closed on exec (and non-blocking) from its creation.
#include <sys/socket.h>

#include "velmar_posix/unix_socket.h"

namespace velmar_posix {

UniqueFd new_unix_socket(bool nonblocking) {
  return UniqueFd(
      ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0));
}

}  // namespace velmar_posix
