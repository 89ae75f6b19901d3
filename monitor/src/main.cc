// velmar-monitor: stands in for the application, shows what the hook sends and answers it.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frames.h"
#include "listener.h"
#include "options.h"
#include "output.h"
#include "record.h"
#include "serve.h"
#include "terminal.h"
#include "velmar_cli/shown_path.h"
#include "velmar_cli/usage_error.h"
#include "velmar_protocol/json.h"
#include "velmar_protocol/socket_path.h"
#include "version.h"

namespace {

// The write end of the pipe that tells the loop to stop; only the signal handler uses it.
int stop_write_fd = -1;

void on_stop_signal(int sig) {
  const int saved = errno;
  const char byte = sig == SIGINT     ? monitor::STOP_INTERRUPT
                    : sig == SIGWINCH ? monitor::RESIZED
                                      : monitor::STOP_OTHER;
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
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGWINCH}) ::sigaction(sig, &action, nullptr);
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

std::string names(std::string_view option, const std::vector<std::string>& values) {
  std::string text;
  for (const std::string& value : values) text += " " + std::string(option) + " " + value;
  return text;
}

// The user's own folder, from which paths in messages are written as ~/...
std::string home_folder() {
  const char* home = std::getenv("HOME");
  return home == nullptr ? std::string() : std::string(home);
}

// Where the monitor may create missing folders for its socket: below the home folder for
// the default socket, whose folders (Library/Application Support/Velmar) are the
// application's own; nowhere for a path the user gave, whose folder must exist.
std::string folders_made_below(const monitor::Options& options, const std::string& path) {
  if (options.socket || std::getenv("VELMAR_SOCKET") != nullptr) return {};
  std::string home = path;
  for (int level = 0; level < 4 && home.find('/') != std::string::npos; ++level) {
    home.erase(home.rfind('/'));  // velmar.sock, Velmar, Application Support, Library
  }
  return home;
}

// One statement a line, so that none breaks in the middle when the terminal wraps.
std::string banner(const monitor::Options& options, const std::string& path) {
  std::string text = "velmar-monitor: listening on " + path + " (Ctrl-C to stop)\n";
  if (options.ask) {
    text += "asking here about each agent's permission events: " +
            monitor::seconds_text(options.ask_timeout) + " to decide, then " +
            (options.deny_on_timeout ? "deny" : "no decision") + "\n";
    text += "other relayed events get ";
  } else {
    text += "relayed events get ";
  }
  if (options.hold) text += "{\"hold\":true}, then after the hold ";
  text += without_line_feed(monitor::relay_reply_frame(options));
  if (!options.reply_output) {
    text += " (no answer: each agent goes on as if Velmar were not running)";
  }
  text += "\n";
  if (options.ctl_reply) {
    text +=
        "control requests get " + without_line_feed(monitor::control_reply_frame(options)) + "\n";
  } else {
    text +=
        "control requests: snapshot lists the open questions, answer and hand-back settle "
        "one, others get {\"output\":{}}\n";
  }
  if (!options.agents.empty() || !options.events.empty()) {
    text += "showing only" + names("--agent", options.agents) + names("--event", options.events) +
            " (all are answered)\n";
  }
  return text + "\n";
}

// The text form's note of what was dropped, at the head of the next block that fits.
std::string dropped_text(std::uint64_t count) {
  return monitor::clock_time() + std::to_string(count) + (count == 1 ? " block" : " blocks") +
         " of output dropped: the output was not read in time\n\n";
}

}  // namespace

int main(int argc, char** argv) {
  // A client that hangs up must make a write fail, not end the monitor.
  ::signal(SIGPIPE, SIG_IGN);

  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = monitor::parse_options(args);
  if (!parsed) {
    const std::string line = velmar_cli::error_line("velmar-monitor", parsed.error());
    const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
    (void)written;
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
  const std::string home = home_folder();
  auto listener = monitor::Listener::create(path, folders_made_below(options, path));
  if (!listener) {
    print_error(velmar_cli::with_home_shown(listener.error(), home));
    return 1;
  }
  const std::string shown = velmar_cli::shown_path(path, home);
  // Neither output may hold up serving: both are written by threads of their own.
  monitor::Output text(text_fd, dropped_text);
  std::optional<monitor::Output> records;
  if (options.json) {
    records.emplace(STDOUT_FILENO, [](std::uint64_t count) {
      return monitor::dropped_line(std::chrono::system_clock::now(), count);
    });
  }
  static_cast<void>(text.put(banner(options, shown)));
  monitor::serve(listener.value(), options,
                 {.text = &text, .records = records ? &*records : nullptr, .text_fd = text_fd},
                 stop_fd, STDIN_FILENO);
  const bool removed = listener.value().close();
  static_cast<void>(
      text.put("velmar-monitor: stopped, " +
               (removed ? shown + " removed\n"
                        : shown + " left alone: it is no longer this monitor's socket\n")));
  // What is still buffered gets a moment to go out, in whole records, and what was not
  // written is counted last; a reader that takes nothing does not keep the monitor from
  // ending.
  const auto deadline = std::chrono::steady_clock::now() + monitor::STOP_DRAIN_TIME;
  if (records) records->finish(deadline);
  text.finish(deadline);
  return 0;
}
