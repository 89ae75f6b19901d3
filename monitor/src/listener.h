// The monitor's listening socket, created so that only its own user can reach it.
#pragma once

#include <sys/types.h>

#include <string>

#include "velmar_posix/socket_path_limit.h"
#include "velmar_posix/unique_fd.h"
#include "velmar_protocol/result.h"

namespace monitor {

// The longest socket path, NUL not counted: the same as the hook's, so that the hook can
// reach any path the monitor listens on.
using velmar_posix::MAX_SOCKET_PATH_BYTES;

// How long the check of a socket file already on the path waits for its owner to accept.
constexpr int STALE_CHECK_MS = 1000;

// Owns the listening socket and its file. Move-only; destroying it closes the socket and
// removes the file, but only while the file is still the socket it created.
class Listener {
 public:
  // Creates the missing directories of `path` below `make_below` with mode 0700 (none when
  // it is empty: the directory must exist), replaces a socket file that nobody listens on,
  // and binds a socket that only this user may use (mode 0600).
  // Refuses a path where another program listens (one that does not accept within
  // STALE_CHECK_MS included) and anything that is not a socket.
  // The error is one line of text naming the path.
  static velmar_protocol::Result<Listener, std::string> create(const std::string& path,
                                                               const std::string& make_below);

  Listener(Listener&& other) noexcept = default;
  Listener& operator=(Listener&& other) noexcept = delete;
  ~Listener() { close(); }

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }

  // Closes the socket and removes its file if it is still the one this listener made.
  // True when it removed it; false when somebody else's file is there now, or none.
  bool close();

 private:
  Listener(velmar_posix::UniqueFd fd, std::string path, dev_t dev, ino_t ino)
      : fd_(std::move(fd)), path_(std::move(path)), dev_(dev), ino_(ino) {}

  velmar_posix::UniqueFd fd_;
  std::string path_;
  dev_t dev_;
  ino_t ino_;
};

}  // namespace monitor
