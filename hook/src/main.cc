// velmar-hook: relays an agent's hook event to the application, or sends a control request.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string_view>

#include "control.h"
#include "relay.h"
#include "velmar_protocol/json.h"

namespace {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that no socket the
// run opens can take that number and receive what is meant for the agent or the user.
// The stream stays unusable as what it was: an output is opened for reading only and an
// input for writing only, so a write to it (or a read from it) still fails with EBADF.
// false when a closed one could not be filled: the run must then open nothing.
bool fill_closed_standard_streams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is taken, and every lower one is open by now: it is fd.
    const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
    if (opened != fd) {
      if (opened >= 0) ::close(opened);
      return false;
    }
  }
  return true;
}

int run(int argc, char** argv) {
  // A write to a closed pipe or socket must fail as an ordinary error, never end the run.
  std::signal(SIGPIPE, SIG_IGN);

  if (argc < 2) return 0;
  const std::string_view first = argv[1];
  if (!velmar_protocol::is_valid_utf8(first)) return 0;
  const bool is_control = first == "ctl";
  if (!is_control && !relay::is_agent(first)) return 0;
  if (!fill_closed_standard_streams()) return is_control ? control::EXIT_FAILURE_STATUS : 0;
  if (is_control) return control::run_control(argc, argv);
  return relay::run_relay(argc, argv);
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
#define VELMAR_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELMAR_LEAK_CHECK 1
#endif
#endif

int main(int argc, char** argv) {
  const int status = run(argc, argv);
#ifndef VELMAR_LEAK_CHECK
  // Everything the run prints goes out through write(2) as it is made, so nothing waits in
  // a buffer: the process ends at once, without the library's exit handlers and static
  // destructors, which would only cost page faults on code that is otherwise never run.
  // (Under the address sanitizer it returns, so that the leak check at exit runs.)
  ::_exit(status);
#endif
  return status;
}
