// Test support: the built velmar-monitor running in the background, and hooks run against it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "testing/fake_peer.h"
#include "testing/hook_runs.h"
#include "testing/run_binary.h"
#include "velmar_posix/unique_fd.h"
#include "velmar_posix/unix_socket.h"

namespace testing_support {

// Built with a sanitizer: the programs run many times slower, too slow for the product's
// own time limits under heavy load (a hook's 1 s, a client's 2 s).
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool SANITIZED = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif
#else
constexpr bool SANITIZED = false;
#endif

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

inline constexpr const char* HOOK = VELMAR_HOOK_BIN;
inline constexpr const char* MONITOR = VELMAR_MONITOR_BIN;

inline bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Whether `out` is what ctl prints for a snapshot with no open question: the empty list,
// then the table of what fired.
inline bool empty_snapshot(std::string_view out) {
  return out.rfind("{\n  \"questions\": [],\n  \"fired\": {\n    \"since\": ", 0) == 0 &&
         out.size() >= 6 && out.substr(out.size() - 6) == "  }\n}\n";
}

// The monitor, its standard output and standard error collected together as they come
// (or apart: standard error alone with `separate_errors`). Its standard input is
// /dev/null, or with `typed_input` a pipe that type() writes to, as a person would.
// Waits until the child `pid` ends or `end` passes: its exit status (-1 when a signal ended
// it), or nothing when it is still running.
inline std::optional<int> exit_status_by(pid_t pid, Clock::time_point end) {
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > end) return std::nullopt;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class MonitorProcess {
 public:
  struct Setup {
    bool typed_input = false;
    bool separate_errors = false;
    std::vector<std::string> env = {};  // NAME=value, over the test's own environment
  };

  MonitorProcess(std::vector<std::string> args, Setup setup) {
    Pipe out;
    Pipe err;
    Pipe in;
    if (!out.open()) return;
    if (setup.separate_errors && !err.open()) return;
    if (setup.typed_input && !in.open()) return;
    set_nonblocking(out.read.get());
    if (err.read.valid()) set_nonblocking(err.read.get());

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in.read.valid()) {
      posix_spawn_file_actions_adddup2(&actions, in.read.get(), 0);
    } else {
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, out.write.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, (err.write.valid() ? err.write : out.write).get(),
                                     2);

    args.insert(args.begin(), MONITOR);
    std::vector<char*> argv = pointers_to(args);
    // A fixed width, whatever the terminal running the tests says.
    std::vector<std::pair<std::string, std::optional<std::string>>> overrides;
    bool columns_set = false;
    for (const std::string& entry : setup.env) {
      const std::size_t equals = entry.find('=');
      overrides.emplace_back(entry.substr(0, equals), entry.substr(equals + 1));
      columns_set = columns_set || overrides.back().first == "COLUMNS";
    }
    if (!columns_set) overrides.emplace_back("COLUMNS", "100");
    std::vector<std::string> env = child_environment(overrides);
    std::vector<char*> envp = pointers_to(env);

    if (::posix_spawn(&pid_, MONITOR, &actions, nullptr, argv.data(), envp.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    out_ = std::move(out.read);
    err_ = std::move(err.read);
    in_ = std::move(in.write);
  }
  explicit MonitorProcess(std::vector<std::string> args) : MonitorProcess(std::move(args), {}) {}

  ~MonitorProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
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
  void type(std::string_view line) { write_all(in_.get(), std::string(line) + "\n"); }
  // Closes the monitor's standard input: nobody is left to answer.
  void close_input() { in_.reset(); }

  // Sends `sig`, collects the rest of the output and the exit status (-1: killed or
  // still running after the timeout).
  int stop(int sig = SIGTERM, milliseconds timeout = seconds(10)) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, sig);
    const Clock::time_point end = Clock::now() + timeout;
    while (read_some(end)) {
    }
    const std::optional<int> status = exit_status_by(pid_, end);
    if (!status) return -1;
    pid_ = -1;
    return *status;
  }

  const std::string& output() const { return output_; }
  const std::string& errors() const { return errors_; }
  pid_t pid() const { return pid_; }

 private:
  // Reads what arrives before `end`; false at the end of both streams or after `end`.
  bool read_some(Clock::time_point end) {
    const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
    if ((!out_.valid() && !err_.valid()) || left <= 0) return false;
    pollfd p[2] = {{out_.get(), POLLIN, 0}, {err_.get(), POLLIN, 0}};
    if (::poll(p, 2, static_cast<int>(left)) <= 0) return Clock::now() < end;
    if (out_.valid() && p[0].revents != 0) drain(out_, output_);
    if (err_.valid() && p[1].revents != 0) drain(err_, errors_);
    return out_.valid() || err_.valid();
  }

  pid_t pid_ = -1;
  velmar_posix::UniqueFd out_;
  velmar_posix::UniqueFd err_;
  velmar_posix::UniqueFd in_;
  std::string output_;
  std::string errors_;
};

// A client connected to the monitor at `socket`, as a hook is before it sends its request;
// not valid when it cannot connect.
inline velmar_posix::UniqueFd connect_to(const std::string& socket) {
  velmar_posix::UniqueFd fd = velmar_posix::new_unix_socket();
  sockaddr_un address;
  const std::optional<std::size_t> size = velmar_posix::fill_socket_address(socket, address);
  if (!size || (fd.valid() && ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address),
                                        static_cast<socklen_t>(*size)) != 0)) {
    fd.reset();
  }
  return fd;
}

// The hook run as an agent runs it, with the socket at `socket` and none of the host's
// variables set but TERM_PROGRAM.
inline RunResult run_hook(const std::string& socket, std::vector<std::string> args,
                          std::string_view input = "", milliseconds timeout = seconds(15)) {
  RunOptions options = run_options(socket, std::move(args), std::string(input));
  set_env(options, "TERM_PROGRAM", "vscode");
  options.timeout = timeout;
  return run_binary(HOOK, options);
}

}  // namespace testing_support
