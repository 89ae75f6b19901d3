// Test support: runs a built program as a child process and collects what it did.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velmar_posix/unique_fd.h"

namespace testing_support {

struct RunOptions {
  std::vector<std::string> args;  // after the program path
  std::string stdin_bytes;        // written to the child's standard input, then closed
  std::string stdin_path;         // instead: the child's standard input is this file
  int stdin_fd = -1;              // instead: this descriptor, which the caller keeps and feeds
  bool close_stdin = true;        // false: keep the pipe open until the child exits
  bool stdin_unreadable = false;  // give the child a pipe nobody ever writes or closes
  // Variables set (value) or removed (nothing) on top of this process's environment.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  bool stdout_closed = false;  // the child's standard output is a pipe whose reader is gone
  // Standard output is left unread this long, as by an agent that is slow to read it.
  std::chrono::milliseconds stdout_unread_for{0};
  std::vector<int> closed_fds;  // standard descriptors (0, 1, 2) the child starts without
  // The child's address-space limit (RLIMIT_AS) in bytes, set before exec.
  std::optional<std::uint64_t> address_space_limit;
  // The user and group the child runs as (a caller that is root only), set before exec.
  std::optional<std::uint32_t> run_as_id;
  std::chrono::milliseconds timeout = std::chrono::seconds(20);  // then SIGKILL
  // Set to the child's process id once it is started, for signalling it from another
  // thread while run_binary waits; set back to 0 once the child is reaped.
  std::atomic<int>* child_pid = nullptr;
};

struct RunResult {
  int exit_status = -1;  // -1 when ended by a signal
  int signal = 0;        // the signal that ended it, or 0
  std::string out;
  std::string err;
  std::chrono::milliseconds elapsed{0};
  bool timed_out = false;
};

RunResult run_binary(const std::string& program, const RunOptions& options);

// The plumbing of run_binary, for other children that tests start.

// A pipe whose two ends are closed on exec; a child gets its end by dup2 only.
struct Pipe {
  velmar_posix::UniqueFd read;
  velmar_posix::UniqueFd write;
  bool open();
};

void set_nonblocking(int fd);

// This process's environment with `overrides` applied: a value replaces or adds the
// variable, a nothing removes it.
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& overrides);

// argv- or envp-style pointers into `strings`, ended by a null pointer.
std::vector<char*> pointers_to(std::vector<std::string>& strings);

// Reads what a non-blocking `fd` holds into `sink`; closes fd at the end of the stream or
// on an error.
void drain(velmar_posix::UniqueFd& fd, std::string& sink);

}  // namespace testing_support
