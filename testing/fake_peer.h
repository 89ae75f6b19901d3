// Test support: an in-process fake application on a real Unix-domain socket.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "velmar_posix/unique_fd.h"

namespace testing_support {

// A fresh temporary directory (short path), removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Listens on `<fresh temp dir>/velmar.sock`. Each accepted connection is handed to the
// script on the peer's own thread, one connection after another; the script owns the
// descriptor for its duration, and the peer closes it when the script returns.
class FakePeer {
 public:
  using Script = std::function<void(int fd)>;

  // backlog is passed to listen(); with accept_connections false nothing is ever
  // accepted (for filling the backlog).
  explicit FakePeer(Script script, int backlog = 16, bool accept_connections = true);
  ~FakePeer();  // stops accepting, waits for a running script, removes the directory
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;

  const std::string& path() const { return path_; }
  int accepted() const { return accepted_.load(); }

  // Only for a peer that does not accept by itself: accepts the next pending connection
  // on the calling thread; no descriptor after `timeout`.
  velmar_posix::UniqueFd accept_waiting(std::chrono::milliseconds timeout);

 private:
  void serve();

  TempDir dir_;
  std::string path_;
  Script script_;
  velmar_posix::UniqueFd listen_fd_;
  velmar_posix::UniqueFd wake_read_;
  velmar_posix::UniqueFd wake_write_;
  bool accept_connections_;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// Helpers for scripts. All of them give up after `timeout`.
bool write_all(int fd, std::string_view bytes,
               std::chrono::milliseconds timeout = std::chrono::seconds(5));
// Bytes up to and including the first line feed (or all until end of stream / timeout).
std::string read_line(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(5));
// Bytes until the peer closes its side (or the timeout).
std::string read_to_end(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(5));

// The number of open descriptors of this process.
int count_open_fds();

// Connects non-blocking sockets to a listener that accepts nothing until its backlog is
// full, so that the next connect to it waits; the connected sockets, to be kept meanwhile.
std::vector<velmar_posix::UniqueFd> fill_backlog(const std::string& path);

// Whether a connect to `path`, whose backlog fill_backlog has filled, waits for room there
// (Linux) instead of being refused at once (macOS refuses a Unix-domain connect to a full
// backlog with ECONNREFUSED). Leaves nothing queued.
bool full_backlog_holds_connects(const std::string& path);

}  // namespace testing_support
