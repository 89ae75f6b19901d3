// The address of a socket file, and connecting to it within a time.
#include "velmar_posix/unix_socket.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "velmar_posix/clock.h"

namespace velmar_posix {

// Builds the address of a socket file and makes a connection to one under a deadline. The length
// returned here counts the bytes before sun_path, the path and its NUL, and is what connect_within
// takes as its size. A connect that cannot finish at once is waited for with poll.
std::optional<std::size_t> fill_socket_address(std::string_view path, sockaddr_un& address) {
  if (path.empty() || path.size() >= sizeof(address.sun_path) ||
      path.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  address = sockaddr_un{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  return offsetof(sockaddr_un, sun_path) + path.size() + 1;
}

int connect_within(int fd, const sockaddr_un& address, socklen_t size,
                   std::chrono::milliseconds wait) {
  const Deadline deadline = monotonic_now() + wait;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), size) == 0) return 0;
  const int error = errno;
  // Interrupted, the connect goes on by itself, as one under way does.
  if (error != EINPROGRESS && error != EINTR) return error;
  for (;;) {
    // Worked out anew on each turn, so signals do not lengthen the wait; clamped to 0 below
    // because poll takes a negative timeout as endless.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - monotonic_now());
    pollfd ready{fd, POLLOUT, 0};
    const int n = ::poll(&ready, 1, static_cast<int>(std::max<long long>(0, left.count())));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return ETIMEDOUT;
    // Writable means only that the attempt has ended; SO_ERROR tells how, with 0 for success.
    int outcome = 0;
    socklen_t length = sizeof outcome;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &outcome, &length) != 0) return errno;
    return outcome;
  }
}

}  // namespace velmar_posix
