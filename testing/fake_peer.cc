// Test support: an in-process fake application on a real Unix-domain socket.
#include "testing/fake_peer.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "testing/sigpipe_guard.h"
#include "velmar_posix/unix_socket.h"

namespace testing_support {
namespace {

using Clock = std::chrono::steady_clock;

// Runs a listening socket on a background thread, which polls it together with a wake pipe and
// hands each accepted descriptor to a script, one at a time. The constructor starts that thread
// only once the pipe, bind and listen have succeeded, and the destructor ends it by writing to the
// pipe. The free functions give scripts reads and writes that share one deadline per call, and let
// tests count open descriptors or fill and probe a listener's backlog.
void set_cloexec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// Milliseconds left until `end` for poll(), never negative.
int millis_left(Clock::time_point end) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
  // A negative timeout would make poll() wait without limit, so a deadline already passed becomes
  // 0, which only checks what is ready now.
  if (left.count() <= 0) return 0;
  return static_cast<int>(left.count());
}

// Waits for `events` on fd until `end`; false on a time-out or an error.
bool wait_for(int fd, short events, Clock::time_point end) {
  for (;;) {
    pollfd p{fd, events, 0};
    // The time left is worked out anew on each pass, so a signal that interrupts the wait does not
    // extend the deadline.
    const int n = ::poll(&p, 1, millis_left(end));
    // poll() also reports hang-ups and errors that were not asked for; they count as ready here,
    // and the caller's next read or write finds out which it was.
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

// Sets O_NONBLOCK for a scope, so that a write after POLLOUT never blocks on a full
// buffer; restores the previous flags.
class NonBlocking {
 public:
  // When F_GETFL fails, flags_ is -1 and neither the constructor nor the destructor changes the
  // descriptor.
  explicit NonBlocking(int fd) : fd_(fd), flags_(::fcntl(fd, F_GETFL)) {
    if (flags_ >= 0) ::fcntl(fd_, F_SETFL, flags_ | O_NONBLOCK);
  }
  ~NonBlocking() {
    if (flags_ >= 0) ::fcntl(fd_, F_SETFL, flags_);
  }
  NonBlocking(const NonBlocking&) = delete;
  NonBlocking& operator=(const NonBlocking&) = delete;

 private:
  int fd_;
  int flags_;
};

}  // namespace

TempDir::TempDir() {
  char templ[] = "/tmp/vh-XXXXXX";
  // mkdtemp() replaces the X characters in place. On failure path_ stays empty, which tells the
  // destructor that there is nothing to remove.
  if (::mkdtemp(templ) != nullptr) path_ = templ;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

FakePeer::FakePeer(Script script, int backlog, bool accept_connections)
    : path_(dir_.path() + "/velmar.sock"),
      script_(std::move(script)),
      accept_connections_(accept_connections) {
  int wake[2];
  if (::pipe(wake) != 0) return;
  wake_read_.reset(wake[0]);
  wake_write_.reset(wake[1]);
  set_cloexec(wake_read_.get());
  set_cloexec(wake_write_.get());

  velmar_posix::UniqueFd listening = velmar_posix::new_unix_socket();
  if (!listening.valid()) return;
  sockaddr_un addr;
  const std::optional<std::size_t> size = velmar_posix::fill_socket_address(path_, addr);
  if (!size) return;
  if (::bind(listening.get(), reinterpret_cast<const sockaddr*>(&addr),
             static_cast<socklen_t>(*size)) != 0 ||
      ::listen(listening.get(), backlog) != 0) {
    return;
  }
  // The descriptor must be in place before the thread starts, because serve() reads listen_fd_
  // without a lock.
  listen_fd_ = std::move(listening);
  thread_ = std::thread([this] { serve(); });
}

FakePeer::~FakePeer() {
  if (wake_write_.valid()) {
    const char byte = 0;
    [[maybe_unused]] const ssize_t ignored = ::write(wake_write_.get(), &byte, 1);
  }
  // Joining here, before the members are destroyed, keeps the descriptors and the script alive for
  // as long as serve() uses them.
  if (thread_.joinable()) thread_.join();
  ::unlink(path_.c_str());
}

void FakePeer::serve() {
  for (;;) {
    pollfd fds[2] = {{wake_read_.get(), POLLIN, 0}, {listen_fd_.get(), POLLIN, 0}};
    // Without accepting, only the wake pipe is polled, so waiting connections stay in the backlog
    // and do not wake the loop.
    const nfds_t count = accept_connections_ ? 2 : 1;
    const int n = ::poll(fds, count, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the listener, so that stopping wins when a connection is pending too.
    if (fds[0].revents != 0) return;
    if (count < 2 || fds[1].revents == 0) continue;
    const velmar_posix::UniqueFd fd(::accept(listen_fd_.get(), nullptr, nullptr));
    if (!fd.valid()) continue;
    set_cloexec(fd.get());
    // Counted before the script runs, so accepted() includes a connection still being served.
    accepted_.fetch_add(1);
    if (script_) script_(fd.get());
  }
}

velmar_posix::UniqueFd FakePeer::accept_waiting(std::chrono::milliseconds timeout) {
  // Refused while serve() accepts, since both threads would then compete for the same connections.
  if (accept_connections_ || !listen_fd_.valid()) return {};
  if (!wait_for(listen_fd_.get(), POLLIN, Clock::now() + timeout)) return {};
  velmar_posix::UniqueFd fd(::accept(listen_fd_.get(), nullptr, nullptr));
  if (fd.valid()) set_cloexec(fd.get());
  return fd;
}

bool write_all(int fd, std::string_view bytes, std::chrono::milliseconds timeout) {
  const Clock::time_point end = Clock::now() + timeout;
  SigpipeGuard no_sigpipe;
  NonBlocking non_blocking(fd);
  while (!bytes.empty()) {
    if (!wait_for(fd, POLLOUT, end)) return false;
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return false;
    }
    // A write may take only part of the bytes: if 3 of 10 go out, the other 7 wait for room again
    // under the same deadline.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string read_line(int fd, std::chrono::milliseconds timeout) {
  const Clock::time_point end = Clock::now() + timeout;
  std::string line;
  char chunk[65536];
  for (;;) {
    if (!wait_for(fd, POLLIN, end)) return line;
    // Look ahead on a socket so that nothing after the line feed is consumed; other
    // descriptors are read one byte at a time.
    ssize_t want = 1;
    const ssize_t peeked = ::recv(fd, chunk, sizeof(chunk), MSG_PEEK | MSG_DONTWAIT);
    if (peeked == 0) return line;
    if (peeked > 0) {
      const void* lf = std::memchr(chunk, '\n', static_cast<std::size_t>(peeked));
      // With "ab\ncd" waiting, the line feed is at offset 2, so 3 bytes are read and "cd" stays
      // for the next call. Without a line feed, everything peeked is taken and the loop goes on.
      want = lf != nullptr ? static_cast<const char*>(lf) - chunk + 1 : peeked;
    }
    const ssize_t n = ::read(fd, chunk, static_cast<std::size_t>(want));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return line;
    }
    if (n == 0) return line;
    line.append(chunk, static_cast<std::size_t>(n));
    if (line.back() == '\n') return line;
  }
}

std::string read_to_end(int fd, std::chrono::milliseconds timeout) {
  const Clock::time_point end = Clock::now() + timeout;
  std::string all;
  char chunk[65536];
  for (;;) {
    // A time-out, like an error or the end of the stream, returns whatever has arrived so far.
    if (!wait_for(fd, POLLIN, end)) return all;
    const ssize_t n = ::read(fd, chunk, sizeof(chunk));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return all;
    }
    if (n == 0) return all;
    all.append(chunk, static_cast<std::size_t>(n));
  }
}

int count_open_fds() {
  // /proc/self/fd where there is one (the directory's own descriptor is not counted),
  // otherwise ask every possible descriptor.
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    int count = 0;
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
    return count - 1;
  }
  rlimit limit{};
  int highest = 4096;
  // A lower soft limit shortens the scan: with 256, descriptors 0 to 255 are asked.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur < static_cast<rlim_t>(highest)) {
    highest = static_cast<int>(limit.rlim_cur);
  }
  int count = 0;
  for (int fd = 0; fd < highest; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0) ++count;
  }
  return count;
}

std::vector<velmar_posix::UniqueFd> fill_backlog(const std::string& path) {
  std::vector<velmar_posix::UniqueFd> connected;
  sockaddr_un address;
  const std::optional<std::size_t> size = velmar_posix::fill_socket_address(path, address);
  if (!size) return connected;
  // A full backlog refuses with EAGAIN (Linux) or ECONNREFUSED (macOS); every system
  // tried takes well under 64.
  for (int i = 0; i < 64; ++i) {
    // Non-blocking, so that the connect meeting a full backlog fails and ends the loop instead of
    // hanging the test.
    velmar_posix::UniqueFd fd = velmar_posix::new_unix_socket(/*nonblocking=*/true);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address),
                  static_cast<socklen_t>(*size)) != 0) {
      break;
    }
    connected.push_back(std::move(fd));
  }
  return connected;
}

// True only for EAGAIN; a path that does not fit, a connect that succeeds and every other error
// give false.
bool full_backlog_holds_connects(const std::string& path) {
  sockaddr_un address;
  const std::optional<std::size_t> size = velmar_posix::fill_socket_address(path, address);
  if (!size) return false;
  const velmar_posix::UniqueFd fd = velmar_posix::new_unix_socket(/*nonblocking=*/true);
  // Non-blocking, a connect that would wait for room fails with EAGAIN and is not queued.
  return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address),
                   static_cast<socklen_t>(*size)) != 0 &&
         errno == EAGAIN;
}

}  // namespace testing_support
