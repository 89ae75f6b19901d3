// Writing every byte to a descriptor.
#include "velmar_posix/write_all.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace velmar_posix {

// Drops what each write took from the front of the view: with 4 of 10 bytes taken, the next offers
// 6. A full non-blocking descriptor is polled without a timeout. Empty input succeeds without a
// write.
velmar_protocol::Result<void, int> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) return velmar_protocol::fail(errno);
        continue;
      }
      return velmar_protocol::fail(errno);
    }
    if (n == 0) return velmar_protocol::fail(EIO);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace velmar_posix
