// The socket calls behind Connection: creation, connecting to a path, time-outs, writing
// without SIGPIPE and asking who is at the other end. Used by the connection and its tests.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "velmar_posix/socket_path_limit.h"
#include "velmar_posix/unique_fd.h"
#include "velmar_protocol/result.h"
#include "velmar_transport/io_error.h"

namespace transport::unix {

// A Unix-domain stream socket, closed on exec and never raising SIGPIPE. (per OS)
velmar_protocol::Result<velmar_posix::UniqueFd, IoError> new_stream_socket();

// One write of up to `size` bytes that fails with EPIPE instead of raising SIGPIPE: the
// count written, or -1 with errno set. (per OS)
std::ptrdiff_t send_some(int fd, const char* data, std::size_t size);

// One read of up to `size` bytes of what `fd` holds already, never waiting for more: the
// count read, 0 at the end of the stream, or -1 with errno set (EAGAIN: nothing there).
std::ptrdiff_t receive_ready(int fd, char* data, std::size_t size);

// A new socket connected to `path`, blocking with no limit of its own, and only when the
// peer runs as this process's real user or as root. A refused peer's socket is closed.
velmar_protocol::Result<velmar_posix::UniqueFd, IoError> connect_to_path(std::string_view path);

// A socket time-out: whole seconds and the microseconds beyond them.
struct TimeoutValue {
  std::int64_t seconds = 0;
  std::int64_t microseconds = 0;
  bool operator==(const TimeoutValue&) const = default;
};

// The time-out for `remaining`: sub-microsecond remainders are dropped, but a duration
// above zero never becomes less than one microsecond. Zero or less: nothing (the socket
// options would read zero as "wait for ever").
std::optional<TimeoutValue> timeout_value(std::chrono::nanoseconds remaining);

// Sets SO_SNDTIMEO (for_send) or SO_RCVTIMEO to `remaining`; false when the value is
// refused or the option cannot be set.
bool set_timeout(int fd, bool for_send, std::chrono::nanoseconds remaining);

}  // namespace transport::unix
