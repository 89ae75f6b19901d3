// Test support: the built velmar-monitor running in the background, and hooks run against it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "fd.h"
#include "testing/fake_peer.h"
#include "testing/hook_runs.h"
#include "testing/run_binary.h"

extern char** environ;

namespace monitor::testing {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

inline constexpr const char* HOOK = VELMAR_HOOK_BIN;
inline constexpr const char* MONITOR = VELMAR_MONITOR_BIN;

inline bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The monitor, its standard output and standard error collected together as they come
// (or apart: standard error alone with `separate_errors`). Its standard input is
// /dev/null, or with `typed_input` a pipe that type() writes to, as a person would.
class MonitorProcess {
 public:
  struct Setup {
    bool typed_input = false;
    bool separate_errors = false;
  };

  MonitorProcess(std::vector<std::string> args, Setup setup) {
    int out[2];
    int err[2] = {-1, -1};
    int in[2] = {-1, -1};
    if (::pipe(out) != 0) return;
    if (setup.separate_errors && ::pipe(err) != 0) return;
    if (setup.typed_input && ::pipe(in) != 0) return;
    out_fd_ = out[0];
    err_fd_ = err[0];
    in_fd_ = in[1];
    for (int fd : {out_fd_, err_fd_, in_fd_}) {
      if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    for (int fd : {out_fd_, err_fd_}) {
      if (fd >= 0) ::fcntl(fd, F_SETFL, O_NONBLOCK);
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in[0] >= 0) {
      posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    } else {
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1] >= 0 ? err[1] : out[1], 2);

    args.insert(args.begin(), MONITOR);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // A fixed width, whatever the terminal running the tests says.
    std::vector<std::string> env = {"COLUMNS=100"};
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("COLUMNS=")) env.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    if (::posix_spawn(&pid_, MONITOR, &actions, nullptr, argv.data(), envp.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    for (int fd : {out[1], err[1], in[0]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  explicit MonitorProcess(std::vector<std::string> args) : MonitorProcess(std::move(args), {}) {}

  ~MonitorProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {out_fd_, err_fd_, in_fd_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  MonitorProcess(const MonitorProcess&) = delete;
  MonitorProcess& operator=(const MonitorProcess&) = delete;

  // True once the output holds `text` (standard error with `separate_errors`); false
  // after `timeout`.
  bool wait_for(std::string_view text, milliseconds timeout = seconds(10)) {
    const Clock::time_point end = Clock::now() + timeout;
    while (!contains(output_, text) && !contains(errors_, text)) {
      if (!read_some(end)) return false;
    }
    return true;
  }

  // Writes `line` and a line feed to the monitor's standard input.
  void type(std::string_view line) { testing_support::write_all(in_fd_, std::string(line) + "\n"); }
  // Closes the monitor's standard input: nobody is left to answer.
  void close_input() {
    ::close(in_fd_);
    in_fd_ = -1;
  }

  // Sends `sig`, collects the rest of the output and the exit status (-1: killed or
  // still running after the timeout).
  int stop(int sig = SIGTERM, milliseconds timeout = seconds(10)) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, sig);
    const Clock::time_point end = Clock::now() + timeout;
    while (read_some(end)) {
    }
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > end) return -1;
      std::this_thread::sleep_for(milliseconds(10));
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  const std::string& output() const { return output_; }
  const std::string& errors() const { return errors_; }

 private:
  // Reads what arrives before `end`; false at the end of both streams or after `end`.
  bool read_some(Clock::time_point end) {
    const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
    if ((out_fd_ < 0 && err_fd_ < 0) || left <= 0) return false;
    pollfd p[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (::poll(p, 2, static_cast<int>(left)) <= 0) return Clock::now() < end;
    drain(out_fd_, p[0].revents, output_);
    drain(err_fd_, p[1].revents, errors_);
    return out_fd_ >= 0 || err_fd_ >= 0;
  }

  // Reads once from a ready stream; closes it at its end.
  static void drain(int& fd, short revents, std::string& sink) {
    if (fd < 0 || revents == 0) return;
    char chunk[4096];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n == 0) {
      ::close(fd);
      fd = -1;
    }
    if (n > 0) sink.append(chunk, static_cast<std::size_t>(n));
  }

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int in_fd_ = -1;
  std::string output_;
  std::string errors_;
};

// A client connected to the monitor at `socket`, as a hook is before it sends its request;
// not valid when it cannot connect.
inline Fd connect_to(const std::string& socket) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket.data(), std::min(socket.size(), sizeof address.sun_path));
  if (fd.valid() &&
      ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    fd.reset();
  }
  return fd;
}

// The hook run as an agent runs it, with the socket at `socket` and none of the host's
// variables set but TERM_PROGRAM.
inline testing_support::RunResult run_hook(const std::string& socket, std::vector<std::string> args,
                                           std::string_view input = "",
                                           milliseconds timeout = seconds(15)) {
  testing_support::RunOptions options =
      testing_support::run_options(socket, std::move(args), std::string(input));
  testing_support::set_env(options, "TERM_PROGRAM", "vscode");
  options.timeout = timeout;
  return testing_support::run_binary(HOOK, options);
}

}  // namespace monitor::testing
