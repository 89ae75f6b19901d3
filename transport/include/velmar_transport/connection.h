// Bounded connect, send and receive on the application's Unix-domain socket.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "velmar_posix/clock.h"
#include "velmar_posix/unique_fd.h"
#include "velmar_protocol/result.h"
#include "velmar_transport/io_error.h"

namespace transport::unix {

// Reads go through a buffer of this size, at most this many bytes per system call.
constexpr std::size_t READ_BUFFER_BYTES = 8192;

// One connection to the application. Move-only, owned by one caller on one thread;
// destroying it closes the socket and drops whatever was not read.
class Connection {
 public:
  // Connects to socket_path() on a detached worker thread and waits at most `wait`
  // for the outcome. A connection that completes after the wait is closed, never used.
  static velmar_protocol::Result<Connection, IoError> open(std::chrono::nanoseconds wait);

  // Wraps a socket that is already connected (a socketpair end, in tests and fuzzing).
  static Connection adopt(velmar_posix::UniqueFd fd);

  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;

  // true once every byte was written before the deadline. Empty bytes: true at once.
  bool send(std::string_view bytes, velmar_posix::Deadline deadline);

  // The next frame, its line feed included, received before the deadline; nothing on a
  // time-out, an error, an end of stream or a frame longer than MAX_FRAME_BYTES. Once the
  // deadline has passed (also while the process was stopped), a frame that is already
  // here, buffered or in the socket, is still taken; nothing is waited for.
  std::optional<std::string> receive(velmar_posix::Deadline deadline);

  int fd() const { return fd_.get(); }

 private:
  explicit Connection(velmar_posix::UniqueFd fd);

  velmar_posix::UniqueFd fd_;
  std::unique_ptr<char[]> buffer_;
  std::size_t read_pos_ = 0;
  std::size_t fill_ = 0;
};

}  // namespace transport::unix
