// The monitor's listening socket, created so that only its own user can reach it.
#include "listener.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace monitor {
namespace {

using velmar_protocol::fail;

// Queued connections while the monitor shows or holds another one.
constexpr int BACKLOG = 16;

std::string os_error(int error_number) { return std::strerror(error_number); }

Fd new_socket() {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
  if (fd.valid()) ::fcntl(fd.get(), F_SETFD, FD_CLOEXEC);
  return fd;
}

sockaddr_un address_of(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

// Creates each missing directory on the way to `dir` with mode 0700. Existing ones are
// left as they are.
velmar_protocol::Result<bool, std::string> make_directories(const std::string& dir) {
  for (std::size_t end = dir.find('/', 1);; end = dir.find('/', end + 1)) {
    const std::string prefix = dir.substr(0, end);
    struct stat st {};
    if (::stat(prefix.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return fail(prefix + " is not a directory");
    } else if (errno != ENOENT) {
      return fail("cannot look at " + prefix + ": " + os_error(errno));
    } else if (::mkdir(prefix.c_str(), 0700) == 0) {
      ::chmod(prefix.c_str(), 0700);  // whatever the umask took away or left
    } else if (errno != EEXIST) {
      return fail("cannot create the directory " + prefix + ": " + os_error(errno));
    }
    if (end == std::string::npos) return true;
  }
}

// A socket file already at `path`: an error when somebody listens on it or when it is
// not a socket; a stale socket is removed.
velmar_protocol::Result<bool, std::string> clear_stale_socket(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return true;
    return fail("cannot look at " + path + ": " + os_error(errno));
  }
  if (!S_ISSOCK(st.st_mode)) {
    return fail(path + " exists and is not a socket; leaving it alone");
  }
  Fd probe = new_socket();
  if (!probe.valid()) return fail("cannot create a socket: " + os_error(errno));
  const sockaddr_un address = address_of(path);
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    return fail("another application is already listening on " + path);
  }
  if (errno != ECONNREFUSED) {
    return fail("cannot check the socket " + path + ": " + os_error(errno));
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return fail("cannot remove the stale socket " + path + ": " + os_error(errno));
  }
  return true;
}

}  // namespace

velmar_protocol::Result<Listener, std::string> Listener::create(const std::string& path) {
  if (path.empty()) {
    return fail(std::string(
        "no socket location: HOME is not set; set VELMAR_SOCKET or use --socket PATH"));
  }
  if (path.size() > MAX_SOCKET_PATH_BYTES || path.find('\0') != std::string::npos) {
    return fail("the socket path must be shorter than " +
                std::to_string(MAX_SOCKET_PATH_BYTES + 1) +
                " bytes, without NUL bytes: " + path);
  }

  const std::size_t slash = path.rfind('/');
  if (slash != std::string::npos) {
    auto made = make_directories(path.substr(0, slash == 0 ? 1 : slash));
    if (!made) return fail(made.error());
  }
  auto cleared = clear_stale_socket(path);
  if (!cleared) return fail(cleared.error());

  Fd fd = new_socket();
  if (!fd.valid()) return fail("cannot create a socket: " + os_error(errno));
  const sockaddr_un address = address_of(path);
  // The socket file is created with the mode bind() leaves after the umask: this user only.
  const mode_t old_mask = ::umask(0177);
  const int bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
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

Listener::~Listener() {
  if (!fd_.valid()) return;  // moved from
  fd_.reset();
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == dev_ &&
      st.st_ino == ino_) {
    ::unlink(path_.c_str());
  }
}

}  // namespace monitor
