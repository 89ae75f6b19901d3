// What fired, and what is wired but never arrived.
#include "fired.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "display.h"
#include "quiet_thread.h"
#include "record.h"
#include "self_path.h"
#include "velmar_posix/unique_fd.h"

// Counts relayed events by agent and event name, and sets them against the events that velmar-wire
// reports as wired. WiringReader starts one background thread, which runs the program, parses its
// output and stores the result under a mutex; get() hands out a copy of that result or a reason
// why there is none yet. FiredTable collects the counts through note(), and its text() and json()
// combine them with the Wiring the caller passes in. The table takes no lock of its own, so calls
// from several threads must be serialised by the caller.
extern char** environ;

namespace monitor {

using velmar_protocol::Object;
using velmar_protocol::Value;

// Accepts the report as a whole or not at all: one line without a string "agent" and an array
// "wired" makes the wiring unknown, even after good lines. Empty input has no such line and gives
// a known wiring without events.
Wiring parse_wiring(std::string_view status_lines) {
  Wiring wiring;
  while (!status_lines.empty()) {
    const std::size_t end = status_lines.find('\n');
    const std::string_view line = status_lines.substr(0, end);
    // A last line without a line feed leaves end at npos. Adding 1 to that would wrap to 0, remove
    // nothing and loop forever, so the rest is dropped by its size instead.
    status_lines.remove_prefix(end == std::string_view::npos ? status_lines.size() : end + 1);
    auto parsed = velmar_protocol::parse(line);
    const Value* agent = parsed ? parsed.value().find("agent") : nullptr;
    const Value* wired = parsed ? parsed.value().find("wired") : nullptr;
    if (agent == nullptr || !agent->is_string() || wired == nullptr || !wired->is_array()) {
      wiring.unknown_why = "velmar-wire status --json printed something else";
      // Drops what earlier lines added, so an unknown wiring carries no half-read list.
      wiring.events.clear();
      return wiring;
    }
    for (const Value& entry : wired->as_array()) {
      const Value* event = entry.find("event");
      // A single entry without a string "event" is skipped and does not spoil the report.
      if (event == nullptr || !event->is_string()) continue;
      const std::pair<std::string, std::string> key{agent->as_string(), event->as_string()};
      // Keeps the first of equal pairs, so an event wired twice is listed once. A linear search is
      // used so that the events stay in the order reported.
      if (std::find(wiring.events.begin(), wiring.events.end(), key) == wiring.events.end()) {
        wiring.events.push_back(key);
      }
    }
  }
  wiring.known = true;
  return wiring;
}

// State held jointly by the reader and its thread through a shared_ptr, so the thread can finish
// even after the reader is gone. The mutex guards done and wiring; program is set before the
// thread starts and not changed afterwards.
struct WiringReader::Shared {
  std::mutex mutex;
  bool done = false;
  Wiring wiring;
  std::string program;
};

namespace {

using Clock = std::chrono::steady_clock;

// What `program status --json` prints within WIRING_TIME_LIMIT, or why there is nothing.
Wiring read_wiring(const std::string& program) {
  Wiring unknown;
  if (program.empty() || ::access(program.c_str(), X_OK) != 0) {
    unknown.unknown_why = "no velmar-wire beside velmar-monitor";
    return unknown;
  }
  int fds[2];
  if (::pipe(fds) != 0) {
    unknown.unknown_why = "cannot run velmar-wire";
    return unknown;
  }
  // From here on both ends have an owner, so an early return closes them.
  velmar_posix::UniqueFd read_end(fds[0]);
  velmar_posix::UniqueFd write_end(fds[1]);
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The copy made at descriptor 1 stays open in the child, while the pipe's own descriptors close
  // on exec. The child then holds the write end only as its standard output.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Its check of the socket would reach this monitor: it looks where nothing listens.
  std::vector<std::string> env;
  // Leaves out an inherited VELMAR_SOCKET, since with two entries of one name it would be unclear
  // which one the child uses.
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).rfind("VELMAR_SOCKET=", 0) != 0) env.emplace_back(*e);
  }
  env.emplace_back("VELMAR_SOCKET=/dev/null/velmar-monitor-wiring.sock");
  std::vector<char*> envp;
  // The pointers lead into the strings of env, so they are taken only once env is complete: a
  // later insertion could move the strings.
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = "velmar-wire";
  std::string arg1 = "status";
  std::string arg2 = "--json";
  char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
  pid_t pid = -1;
  // Returns an error number and does not report through errno; zero means the child was started.
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its write end, or the read below would never see end of file after the
  // child exits.
  write_end.reset();
  if (spawned != 0) {
    unknown.unknown_why = "cannot run velmar-wire";
    return unknown;
  }
  std::string out;
  // One fixed deadline on the steady clock, so interrupted calls and output arriving in pieces do
  // not extend the limit.
  const Clock::time_point deadline = Clock::now() + WIRING_TIME_LIMIT;
  bool ended = false;
  for (;;) {
    // Rounds up, so 0.4 ms left becomes a wait of 1 ms; rounding down would give 0 and end the
    // wait early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{read_end.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;  // on with the time left
    if (ready <= 0) break;
    char chunk[65536];
    const ssize_t n = ::read(read_end.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended = true;
      break;
    }
    out.append(chunk, static_cast<std::size_t>(n));
  }
  // Past the deadline the child may still be running, and the wait below would block on it. It has
  // not been reaped yet, so pid still belongs to it.
  if (!ended) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!ended) {
    unknown.unknown_why =
        "velmar-wire did not report within " + std::to_string(WIRING_TIME_LIMIT.count()) + " s";
    return unknown;
  }
  // Status 1 means problems were found; the wiring is reported all the same.
  if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) {
    unknown.unknown_why = "velmar-wire status failed";
    return unknown;
  }
  return parse_wiring(out);
}

// Thread body. It takes over the heap-allocated shared_ptr that the constructor passed, moves the
// reference into a local and frees the holder.
void* wiring_loop(void* arg) {
  std::shared_ptr<WiringReader::Shared> shared(
      std::move(*static_cast<std::shared_ptr<WiringReader::Shared>*>(arg)));
  delete static_cast<std::shared_ptr<WiringReader::Shared>*>(arg);
  // Runs before the lock is taken, so get() need not wait while velmar-wire works.
  Wiring wiring = read_wiring(shared->program);
  std::lock_guard lock(shared->mutex);
  shared->wiring = std::move(wiring);
  shared->done = true;
  return nullptr;
}

std::string local_time(std::chrono::system_clock::time_point when) {
  const time_t t = std::chrono::system_clock::to_time_t(when);
  tm local{};
  // The placeholder remains if the time cannot be converted.
  char text[16] = "??:??:??";
  if (::localtime_r(&t, &local) != nullptr) ::strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

}  // namespace

// Swaps the last path component: /opt/bin/velmar-monitor gives /opt/bin/velmar-wire. A path
// without a slash gives an empty string, which read_wiring() reports as no velmar-wire.
std::string wire_beside_self() {
  const std::string self = wire::executable_path();
  const std::size_t slash = self.rfind('/');
  return slash == std::string::npos ? std::string() : self.substr(0, slash + 1) + "velmar-wire";
}

WiringReader::WiringReader(std::string program) : shared_(std::make_shared<Shared>()) {
  shared_->program = std::move(program);
  // The thread takes a plain pointer, so its reference travels in a heap object that the thread
  // frees. If the start fails, the constructor still owns it and deletes it.
  auto* arg = new std::shared_ptr<Shared>(shared_);
  if (!start_quiet_thread(wiring_loop, arg)) {
    delete arg;
    shared_->done = true;
    shared_->wiring.unknown_why = "cannot run velmar-wire";
  }
}

Wiring WiringReader::get() const {
  std::lock_guard lock(shared_->mutex);
  if (shared_->done) return shared_->wiring;
  Wiring pending;
  pending.unknown_why = "velmar-wire has not reported yet";
  return pending;
}

void FiredTable::note(std::string_view agent, std::string_view event,
                      std::chrono::system_clock::time_point when) {
  // Shortened before the lookup, so the stored key and the searched key are formed alike.
  std::pair<std::string, std::string> key{shorten(agent, FIRED_NAME_BYTES),
                                          shorten(event, FIRED_NAME_BYTES)};
  auto found = rows_.find(key);
  // A full table still counts pairs it already has; only a new pair goes to the common row.
  if (found == rows_.end() && rows_.size() >= MAX_FIRED_ROWS) {
    ++others_.count;
    others_.last = when;
    return;
  }
  Row& row = rows_[std::move(key)];
  ++row.count;
  row.last = when;
}

std::string FiredTable::text(const Wiring& wiring) const {
  std::string out = "what fired since " + local_time(since_) + ":\n";
  if (rows_.empty()) out += "  no relayed event arrived\n";
  // The width of the headings "agent" and "event", below which the columns do not shrink.
  std::size_t agent_width = 5;
  std::size_t event_width = 5;
  for (const auto& [key, row] : rows_) {
    agent_width = std::max(agent_width, key.first.size());
    event_width = std::max(event_width, key.second.size());
  }
  const auto pad = [](std::string text, std::size_t width) {
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text;
  };
  if (!rows_.empty()) {
    out += "  " + pad("agent", agent_width) + "  " + pad("event", event_width) + "  count  last\n";
  }
  for (const auto& [key, row] : rows_) {
    std::string count = std::to_string(row.count);
    // Right-aligns the count in five columns: 42 gets three spaces before it. The size test keeps
    // the unsigned subtraction from wrapping for longer counts.
    out += "  " + pad(key.first, agent_width) + "  " + pad(key.second, event_width) + "  " +
           std::string(count.size() < 5 ? 5 - count.size() : 0, ' ') + count + "  " +
           local_time(row.last) + "\n";
  }
  if (others_.count > 0) {
    out += "  and " + std::to_string(others_.count) + " events of further names, the last at " +
           local_time(others_.last) + "\n";
  }
  if (!wiring.known) {
    out += "wired events that never arrived: unknown (" + wiring.unknown_why + ")\n";
    return out;
  }
  std::string never;
  for (const auto& key : wiring.events) {
    if (rows_.count(key) == 0) never += "  " + key.first + " " + key.second + "\n";
  }
  out += never.empty() ? "every wired event arrived\n"
                       : "wired but never arrived while the monitor ran:\n" + never;
  return out;
}

// Gives times in UTC, where text() uses local time.
Value FiredTable::json(const Wiring& wiring) const {
  Object out;
  out.set("since", Value(utc_time(since_)));
  velmar_protocol::Array arrived;
  for (const auto& [key, row] : rows_) {
    Object item;
    item.set("agent", Value(key.first));
    item.set("event", Value(key.second));
    item.set("count", Value(static_cast<std::int64_t>(row.count)));
    item.set("last", Value(utc_time(row.last)));
    arrived.push_back(Value(std::move(item)));
  }
  out.set("arrived", Value(std::move(arrived)));
  out.set("othersArrived", Value(static_cast<std::int64_t>(others_.count)));
  if (wiring.known) {
    velmar_protocol::Array never;
    for (const auto& key : wiring.events) {
      if (rows_.count(key) != 0) continue;
      Object item;
      item.set("agent", Value(key.first));
      item.set("event", Value(key.second));
      never.push_back(Value(std::move(item)));
    }
    out.set("neverArrived", Value(std::move(never)));
    out.set("wiring", Value("read"));
  } else {
    out.set("neverArrived", Value());
    out.set("wiring", Value(wiring.unknown_why));
  }
  return Value(std::move(out));
}

}  // namespace monitor
