// Test support: runs a built program as a child process.
#include "testing/run_binary.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "testing/sigpipe_guard.h"
#include "velmar_posix/unique_fd.h"

// Starts a program with its standard streams on pipes, feeds and collects them in one poll loop,
// and reports how the child ended. All memory the child needs is prepared before the fork, and the
// parent then drops its copies of the child's pipe ends so that end of stream can be seen. The
// loop runs until both output streams have ended and the child is reaped, or until the deadline
// kills it. The pipe, environment and argument helpers work without the runner too, and
// monitor_process.h builds its background process from them.
extern char** environ;

namespace testing_support {
namespace {

using Clock = std::chrono::steady_clock;

// The highest descriptor open in this process (an estimate where /proc is missing).
int highest_open_fd() {
  // Starting at 2 means that with nothing open above the standard streams, the child's close loop,
  // which begins at 3, does nothing.
  int highest = 2;
  // /proc/self/fd on Linux, /dev/fd on macOS.
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) dir = ::opendir("/dev/fd");
  if (dir != nullptr) {
    while (const dirent* entry = ::readdir(dir)) {
      int fd = 0;
      const char* name = entry->d_name;
      const auto [ptr, ec] = std::from_chars(name, name + std::strlen(name), fd);
      // The whole name must be a number: "12" counts as 12, while "." and ".." fail to parse.
      if (ec == std::errc() && *ptr == '\0') highest = std::max(highest, fd);
    }
    ::closedir(dir);
    return highest;
  }
  return 1023;
}

}  // namespace

// Both ends are close-on-exec, but dup2 clears that flag on the copy it makes, so a child keeps
// just what was placed on 0, 1 or 2. On failure both members stay as they were.
bool Pipe::open() {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  read.reset(fds[0]);
  write.reset(fds[1]);
  for (int fd : fds) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return true;
}

void set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// An override without a value unsets the name: its inherited entry is skipped and nothing is
// appended. A name listed twice with values would go in twice, which set_env in hook_runs.h avoids
// by replacing the existing entry.
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& overrides) {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    bool overridden = false;
    for (const auto& [key, value] : overrides) overridden = overridden || key == name;
    if (!overridden) env.emplace_back(text);
  }
  for (const auto& [key, value] : overrides) {
    if (value) env.push_back(key + "=" + *value);
  }
  return env;
}

// The pointers lead into the strings themselves, so the vector must outlive their use and stay
// unchanged. The closing null is the end mark that exec needs.
std::vector<char*> pointers_to(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Resets `fd` at end of stream or on a real error, which is how callers learn that the stream is
// over; when there is merely nothing to read yet, it stays open. This needs a non-blocking
// descriptor, or the read would wait for more.
void drain(velmar_posix::UniqueFd& fd, std::string& sink) {
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof(chunk));
    if (n > 0) {
      sink.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EINTR)) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    fd.reset();
    return;
  }
}

RunResult run_binary(const std::string& program, const RunOptions& options) {
  RunResult result;
  SigpipeGuard no_sigpipe;  // feeding a child that has gone must not end this process

  Pipe in, out, err;
  if (!in.open() || !out.open() || !err.open()) return result;
  velmar_posix::UniqueFd stdin_file;
  if (!options.stdin_path.empty()) {
    stdin_file.reset(::open(options.stdin_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!stdin_file.valid()) return result;
    in.write.reset();  // nothing is fed through the pipe
  } else if (options.stdin_fd >= 0) {
    stdin_file.reset(::fcntl(options.stdin_fd, F_DUPFD_CLOEXEC, 3));
    if (!stdin_file.valid()) return result;
    in.write.reset();  // the caller feeds its own descriptor
  }
  if (options.stdout_closed) out.read.reset();  // nobody will ever read it

  // Everything the child needs is built before fork: after it, only calls that are safe
  // in a child of a threaded process.
  std::vector<std::string> arg_strings;
  arg_strings.push_back(program);
  arg_strings.insert(arg_strings.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv = pointers_to(arg_strings);
  std::vector<std::string> env_strings = child_environment(options.env);
  std::vector<char*> envp = pointers_to(env_strings);
  sigset_t child_mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &child_mask);
  // Ignored and blocked signals both survive exec, so the child gets SIGPIPE unblocked here and
  // its default action restored after the fork.
  sigdelset(&child_mask, SIGPIPE);
  // Descriptors this process inherited without close-on-exec stay out of the child too.
  const int highest_fd = highest_open_fd();

  const Clock::time_point start = Clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) return result;
  if (pid == 0) {
    ::dup2(stdin_file.valid() ? stdin_file.get() : in.read.get(), 0);
    ::dup2(out.write.get(), 1);
    ::dup2(err.write.get(), 2);
    for (int fd = 3; fd <= highest_fd; ++fd) ::close(fd);
    // Comes after the dup2 calls, so that it can also close 0, 1 or 2.
    for (int fd : options.closed_fds) ::close(fd);
    if (options.address_space_limit) {
      const rlimit limit{static_cast<rlim_t>(*options.address_space_limit),
                         static_cast<rlim_t>(*options.address_space_limit)};
      if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(126);
    }
    if (options.run_as_id) {
      const auto id = static_cast<uid_t>(*options.run_as_id);
      // The user id goes last, since giving up root first would take away the right to change the
      // groups. Status 126 marks a failed setup step, 127 a failed exec.
      if (::setgroups(0, nullptr) != 0 || ::setgid(static_cast<gid_t>(id)) != 0 ||
          ::setuid(id) != 0) {
        ::_exit(126);
      }
    }
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    pthread_sigmask(SIG_SETMASK, &child_mask, nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }

  if (options.child_pid != nullptr) options.child_pid->store(pid);
  // A write end left open here would keep the output streams from ever ending, and the loop would
  // run to the timeout.
  stdin_file.reset();
  in.read.reset();
  out.write.reset();
  err.write.reset();
  if (in.write.valid()) set_nonblocking(in.write.get());
  if (out.read.valid()) set_nonblocking(out.read.get());
  set_nonblocking(err.read.get());

  std::string_view to_write = options.stdin_bytes;
  if (options.stdin_unreadable) to_write = {};
  const bool close_when_written = options.close_stdin && !options.stdin_unreadable;
  // Empty input has to be closed here, because the loop's feeding branch is entered only with
  // bytes left to write.
  if (to_write.empty() && close_when_written) in.write.reset();

  const Clock::time_point end = start + options.timeout;
  int status = 0;
  bool reaped = false;
  while (!reaped) {
    pollfd fds[3];
    nfds_t count = 0;
    const bool feeding = in.write.valid() && !to_write.empty();
    const bool reading_out = out.read.valid() && Clock::now() - start >= options.stdout_unread_for;
    if (feeding) fds[count++] = {in.write.get(), POLLOUT, 0};
    if (reading_out) fds[count++] = {out.read.get(), POLLIN, 0};
    if (err.read.valid()) fds[count++] = {err.read.get(), POLLIN, 0};

    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      result.timed_out = true;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      reaped = true;
      break;
    }
    // With both output pipes at end of stream only the exit is left to notice; poll in
    // short slices for it.
    const int slice = count == 0 || (!out.read.valid() && !err.read.valid())
                          ? static_cast<int>(std::min<long long>(left.count(), 10))
                          : static_cast<int>(std::min<long long>(left.count(), 100));
    ::poll(fds, count, slice);  // an error here only means another pass

    if (feeding) {
      const ssize_t w = ::write(in.write.get(), to_write.data(), to_write.size());
      if (w > 0) {
        // A pipe may take part of the input: if 60 of 100 bytes go in, the other 40 wait for a
        // later pass.
        to_write.remove_prefix(static_cast<std::size_t>(w));
      } else if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        to_write = {};  // the child closed its standard input
        in.write.reset();
      }
      if (to_write.empty() && close_when_written) in.write.reset();
    }
    if (reading_out) drain(out.read, result.out);
    if (err.read.valid()) drain(err.read, result.err);

    // A descendant that still holds an output pipe keeps this false after the child itself has
    // exited, so such a run lasts until the timeout.
    if (!out.read.valid() && !err.read.valid()) {
      const pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) reaped = true;
    }
  }
  if (!reaped) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (options.child_pid != nullptr) options.child_pid->store(0);
  result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  // Whatever the child wrote before it ended.
  if (out.read.valid()) drain(out.read, result.out);
  if (err.read.valid()) drain(err.read, result.err);

  if (WIFEXITED(status)) {
    result.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace testing_support
