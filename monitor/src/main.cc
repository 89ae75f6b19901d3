// velmar-monitor: stands in for the application, shows what the hook sends and answers it.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "listener.h"
#include "options.h"
#include "serve.h"
#include "velmar_protocol/json.h"
#include "velmar_protocol/socket_path.h"
#include "version.h"

namespace {

// The write end of the pipe that tells the loop to stop; only the signal handler uses it.
int stop_write_fd = -1;

void on_stop_signal(int) {
  const int saved = errno;
  const char byte = 's';
  const ssize_t written = ::write(stop_write_fd, &byte, 1);  // a full pipe is stopping anyway
  (void)written;
  errno = saved;
}

// Returns the read end of the stop pipe, or -1.
int install_stop_signals() {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  for (int fd : fds) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  stop_write_fd = fds[1];
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &action, nullptr);
  return fds[0];
}

void print_error(std::string_view message) {
  const std::string line = "velmar-monitor: " + std::string(message) + "\n";
  const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
  (void)written;
}

std::string without_line_feed(std::string frame) {
  if (!frame.empty()) frame.pop_back();
  return frame;
}

std::string banner(const monitor::Options& options, const std::string& path) {
  std::string text = "velmar-monitor: listening on " + path + " (Ctrl-C to stop)\n";
  if (options.ask) {
    text += "asking here about each agent's permission events (" +
            monitor::seconds_text(options.ask_timeout) + " to decide), other relayed events get ";
  } else {
    text += "relayed events get ";
  }
  if (options.hold) text += "{\"hold\":true}, then after the hold ";
  text += without_line_feed(monitor::relay_reply_frame(options));
  if (!options.reply_output) {
    text += " (no answer: each agent goes on as if Velmar were not running)";
  }
  text += ",\ncontrol requests get " +
          without_line_feed(monitor::control_reply_frame(options)) + "\n\n";
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  // A client that hangs up must make a write fail, not end the monitor.
  ::signal(SIGPIPE, SIG_IGN);

  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = monitor::parse_options(args);
  if (!parsed) {
    print_error(parsed.error());
    print_error(monitor::USAGE);
    return 2;
  }
  const monitor::Options& options = parsed.value();
  if (options.help) {
    monitor::print(std::string(monitor::USAGE) +
                   "\nListens where velmar-hook connects, shows every request and answers it."
                   "\nSee velmar-monitor(1).\n");
    return 0;
  }
  if (options.version) {
    monitor::print("velmar-monitor " + std::string(monitor::VERSION) + "\n");
    return 0;
  }

  const int stop_fd = install_stop_signals();
  if (stop_fd < 0) {
    print_error("cannot create a pipe for the stop signals");
    return 1;
  }
  // With --json standard output holds the JSON lines and nothing else.
  const int text_fd = options.json ? STDERR_FILENO : STDOUT_FILENO;
  const std::string path = options.socket ? *options.socket : velmar_protocol::socket_path();
  {
    auto listener = monitor::Listener::create(path);
    if (!listener) {
      print_error(listener.error());
      return 1;
    }
    monitor::print_to(text_fd, banner(options, path));
    monitor::serve(listener.value(), options, stop_fd, STDIN_FILENO);
  }  // the listener removes its socket here
  monitor::print_to(text_fd, "velmar-monitor: stopped, " + path + " removed\n");
  return 0;
}
