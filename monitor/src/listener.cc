// The monitor's listening socket, created so that only its own user can reach it.
#include "listener.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <utility>

#include "velmar_posix/unix_socket.h"

namespace monitor {
namespace {

using velmar_posix::UniqueFd;
using velmar_protocol::fail;

// Queued connections while the monitor shows or holds another one.
constexpr int BACKLOG = 16;

std::string os_error(int error_number) { return std::strerror(error_number); }

// Done, or the one line that says why not.
using Status = velmar_protocol::Result<void, std::string>;

// Checks that `dir` is a directory, creating the missing ones on the way to it with mode
// 0700, but only those below `make_below` (none when it is empty). Existing ones are left
// as they are.
Status make_directories(const std::string& dir, const std::string& make_below) {
  for (std::size_t end = dir.find('/', 1);; end = dir.find('/', end + 1)) {
    const std::string prefix = dir.substr(0, end);
    const bool ours = !make_below.empty() && prefix.size() > make_below.size() &&
                      prefix.starts_with(make_below) && prefix[make_below.size()] == '/';
    struct stat st {};
    if (::stat(prefix.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return fail(prefix + " is not a directory");
    } else if (errno != ENOENT) {
      return fail("cannot look at " + prefix + ": " + os_error(errno));
    } else if (!ours) {
      return fail("the directory " + dir +
                  " does not exist; create it or choose another "
                  "socket path");
    } else if (::mkdir(prefix.c_str(), 0700) == 0) {
      ::chmod(prefix.c_str(), 0700);  // whatever the umask took away or left
    } else if (errno != EEXIST) {
      return fail("cannot create the directory " + prefix + ": " + os_error(errno));
    }
    if (end == std::string::npos) return {};
  }
}

// A socket file already at `path`: an error when somebody listens on it or when it is
// not a socket; a stale socket is removed. The check never waits longer than
// STALE_CHECK_MS: a listener that does not accept (its queue full) counts as alive.
Status clear_stale_socket(const std::string& path, const sockaddr_un& address,
                          socklen_t address_size) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail("cannot look at " + path + ": " + os_error(errno));
  }
  if (!S_ISSOCK(st.st_mode)) {
    return fail(path + " exists and is not a socket; leaving it alone");
  }
  UniqueFd probe = velmar_posix::new_unix_socket(/*nonblocking=*/true);
  if (!probe.valid()) return fail("cannot create a socket: " + os_error(errno));
  const std::string busy = "a program listens on " + path +
                           " but does not accept connections (its queue is full); "
                           "leaving it alone";
  const int error = velmar_posix::connect_within(probe.get(), address, address_size,
                                                 std::chrono::milliseconds(STALE_CHECK_MS));
  if (error == 0) return fail("another application is already listening on " + path);
  if (error == ETIMEDOUT || error == EAGAIN || error == EWOULDBLOCK) return fail(busy);
  if (error != ECONNREFUSED) {
    return fail("cannot check the socket " + path + ": " + os_error(error));
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return fail("cannot remove the stale socket " + path + ": " + os_error(errno));
  }
  return {};
}

}  // namespace

velmar_protocol::Result<Listener, std::string> Listener::create(const std::string& path,
                                                                const std::string& make_below) {
  if (path.empty()) {
    return fail(
        std::string("no socket location: HOME is not set; set VELMAR_SOCKET or use --socket PATH"));
  }
  sockaddr_un address;
  const std::optional<std::size_t> address_size =
      velmar_posix::fill_socket_address(path, address);  // none for a NUL byte
  if (path.size() > MAX_SOCKET_PATH_BYTES || !address_size) {
    return fail("the socket path must be shorter than " +
                std::to_string(MAX_SOCKET_PATH_BYTES + 1) + " bytes, without NUL bytes: " + path);
  }

  const std::size_t slash = path.rfind('/');
  if (slash != std::string::npos) {
    const Status made = make_directories(path.substr(0, slash == 0 ? 1 : slash), make_below);
    if (!made) return fail(made.error());
  }
  const auto size = static_cast<socklen_t>(*address_size);
  const Status cleared = clear_stale_socket(path, address, size);
  if (!cleared) return fail(cleared.error());

  UniqueFd fd = velmar_posix::new_unix_socket();
  if (!fd.valid()) return fail("cannot create a socket: " + os_error(errno));
  // The socket file is created with the mode bind() leaves after the umask: this user only.
  const mode_t old_mask = ::umask(0177);
  const int bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), size);
  const int bind_error = errno;
  ::umask(old_mask);
  if (bound != 0) {
    if (bind_error == EADDRINUSE) {
      return fail("another application is already listening on " + path);
    }
    return fail("cannot bind " + path + ": " + os_error(bind_error));
  }

  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return fail("cannot look at " + path + ": " + os_error(errno));
  }
  Listener listener(std::move(fd), path, st.st_dev, st.st_ino);
  if (::listen(listener.fd(), BACKLOG) != 0) {
    return fail("cannot listen on " + path + ": " + os_error(errno));
  }
  return listener;
}

bool Listener::close() {
  if (!fd_.valid()) return false;  // moved from, or closed
  fd_.reset();
  struct stat st {};
  return ::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == dev_ &&
         st.st_ino == ino_ && ::unlink(path_.c_str()) == 0;
}

}  // namespace monitor
