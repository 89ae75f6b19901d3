// Connecting to a socket path, and the socket time-outs.
#include "velmar_transport/socket_io.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstddef>
#include <limits>

#include "velmar_posix/peer_credentials.h"
#include "velmar_posix/unix_socket.h"

namespace transport::unix {
namespace {

// connect() to the end, however often it is interrupted: 0, or the error number. An
// interrupted connect may go on by itself (POSIX), so a second call can find it under way
// (EALREADY: wait until the socket is writable, then ask how it ended) or done (EISCONN).
int connect_whole(int fd, const sockaddr_un& address, socklen_t size) {
  bool interrupted = false;
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), size) == 0) return 0;
    const int error = errno;
    if (error == EINTR) {
      interrupted = true;
      continue;
    }
    if (!interrupted) return error;
    if (error == EISCONN) return 0;
    if (error != EALREADY && error != EINPROGRESS) return error;
    pollfd writable{fd, POLLOUT, 0};
    if (::poll(&writable, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    int outcome = 0;
    socklen_t length = sizeof outcome;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &outcome, &length) != 0) return errno;
    if (outcome != 0) return outcome;
  }
}

}  // namespace

velmar_protocol::Result<velmar_posix::UniqueFd, IoError> connect_to_path(std::string_view path) {
  auto socket = new_stream_socket();
  if (!socket) return velmar_protocol::fail(socket.error());
  velmar_posix::UniqueFd fd = std::move(socket.value());

  if (path.find('\0') != std::string_view::npos) {
    return velmar_protocol::fail(IoError::with_message(
        ErrorKind::kInvalidInput, "paths must not contain interior null bytes"));
  }
  if (path.size() > velmar_posix::MAX_SOCKET_PATH_BYTES) {
    return velmar_protocol::fail(
        IoError::with_message(ErrorKind::kInvalidInput, "path must be shorter than SUN_LEN"));
  }
  // An empty sun_path would name Linux's abstract namespace instead of a file: there is
  // no file by that name.
  if (path.empty()) return velmar_protocol::fail(IoError::from_errno(ENOENT));

  sockaddr_un address;
  const std::optional<std::size_t> size = velmar_posix::fill_socket_address(path, address);
  assert(size);  // the path was checked above
  if (const int error = connect_whole(fd.get(), address, static_cast<socklen_t>(*size));
      error != 0) {
    return velmar_protocol::fail(IoError::from_errno(error));
  }

  const std::optional<uid_t> euid = velmar_posix::peer_euid(fd.get());
  if (!euid) return velmar_protocol::fail(IoError::from_errno(errno));
  if (!velmar_posix::peer_allowed(*euid, ::getuid())) {
    return velmar_protocol::fail(
        IoError::with_message(ErrorKind::kPermissionDenied, "socket peer runs as another user"));
  }
  return fd;
}

std::ptrdiff_t receive_ready(int fd, char* data, std::size_t size) {
  // Readable with no wait: a byte, the end of the stream or an error is there, so the recv
  // that follows on this, the one reader, returns at once.
  pollfd readable{fd, POLLIN, 0};
  const int ready = ::poll(&readable, 1, 0);
  if (ready < 0) return -1;
  if (ready == 0) {
    errno = EAGAIN;
    return -1;
  }
  return ::recv(fd, data, size, 0);
}

std::optional<TimeoutValue> timeout_value(std::chrono::nanoseconds remaining) {
  if (remaining.count() <= 0) return std::nullopt;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(remaining);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(remaining - seconds);
  TimeoutValue value{seconds.count(), micros.count()};
  if (value.seconds == 0 && value.microseconds == 0) value.microseconds = 1;
  return value;
}

bool set_timeout(int fd, bool for_send, std::chrono::nanoseconds remaining) {
  const std::optional<TimeoutValue> value = timeout_value(remaining);
  if (!value) return false;
  timeval tv{};
  using Seconds = decltype(tv.tv_sec);
  tv.tv_sec = value->seconds > std::numeric_limits<Seconds>::max()
                  ? std::numeric_limits<Seconds>::max()
                  : static_cast<Seconds>(value->seconds);
  tv.tv_usec = static_cast<decltype(tv.tv_usec)>(value->microseconds);
  const int option = for_send ? SO_SNDTIMEO : SO_RCVTIMEO;
  return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof(tv)) == 0;
}

}  // namespace transport::unix
