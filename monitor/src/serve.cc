// The monitor's loop: serves every connection at once, shows each request and answers it.
#include "serve.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <list>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "decisions.h"
#include "display.h"
#include "fd.h"
#include "velmar_posix/peer_credentials.h"
#include "velmar_posix/write_all.h"
#include "record.h"
#include "velmar_protocol/messages.h"

namespace monitor {
namespace {

using Clock = std::chrono::steady_clock;
using velmar_protocol::Value;

constexpr std::size_t DEFAULT_WIDTH = 80;
constexpr std::size_t READ_CHUNK_BYTES = 8192;
constexpr std::size_t MAX_TYPED_LINE_BYTES = 1024;
constexpr std::string_view HOLD_FRAME = "{\"hold\":true}\n";
constexpr std::string_view SPACE = " \t\r\n";

void set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

bool would_block(ssize_t n) {
  return n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK);
}

std::string clock_time() {
  const time_t now = ::time(nullptr);
  tm local{};
  char text[16] = "??:??:??";
  if (::localtime_r(&now, &local) != nullptr) ::strftime(text, sizeof text, "%H:%M:%S", &local);
  return std::string("[") + text + "] ";
}

std::string_view trimmed(std::string_view text) {
  text.remove_prefix(std::min(text.find_first_not_of(SPACE), text.size()));
  text.remove_suffix(text.size() - std::min(text.find_last_not_of(SPACE) + 1, text.size()));
  return text;
}

enum class Phase { kReading, kSending, kWaiting };

// One client, from its accept to its last frame.
struct Connection {
  std::uint64_t number = 0;
  Fd fd;
  Phase phase = Phase::kReading;
  Clock::time_point deadline;  // of the phase
  std::string in;              // the request line as it arrives
  std::string frame;           // the frame being sent, whole
  std::size_t frame_sent = 0;  // how much of it is out
  bool final = true;           // `frame` ends the conversation
  // After {"hold":true}: how long the wait lasts, and the frame that ends it.
  std::chrono::milliseconds wait{0};
  std::string final_frame;
  const PermissionEvent* question = nullptr;  // the wait is for the person's decision
  bool decoded = false;                       // `request` holds the request
  Value request;
  bool shown = true;  // passes the filters
  Record record;
  std::string text;   // what is still to be shown about it
  bool done = false;  // to be closed
};

class Server {
 public:
  Server(const Listener& listener, const Options& options, int stop_fd, int input_fd)
      : listener_(listener),
        options_(options),
        stop_fd_(stop_fd),
        input_fd_(options.ask ? input_fd : -1),
        text_fd_(options.json ? STDERR_FILENO : STDOUT_FILENO) {}

  void run();

 private:
  void accept_all();
  void on_ready(Connection& c);
  void read_request(Connection& c);
  void start(Connection& c);
  void plan_relay(Connection& c);
  void send(Connection& c, std::string frame, bool final);
  void send_some(Connection& c);
  void frame_out(Connection& c);
  void watch_wait(Connection& c);
  void expire(Connection& c);
  void give_up(Connection& c, std::string_view reason);
  void decide(Connection& c, std::optional<Decision> decision, std::string_view why);
  void read_input();
  void take_line(std::string_view line);
  Connection* current_question();
  void refresh_prompt();
  void show(Connection& c, std::string_view text);
  void flush(Connection& c);
  void print_text(std::string_view text);

  const Listener& listener_;
  const Options& options_;
  const int stop_fd_;
  int input_fd_;  // -1 once closed, or without --ask
  const int text_fd_;
  std::list<Connection> connections_;  // in the order they came, so questions queue in order
  std::uint64_t next_number_ = 1;
  std::string input_;           // a line being typed
  std::uint64_t prompted_ = 0;  // the question whose prompt was shown last
  bool printed_since_prompt_ = false;
  bool at_limit_noted_ = false;
};

void Server::run() {
  set_nonblocking(listener_.fd());
  std::vector<pollfd> fds;
  std::vector<Connection*> polled;
  for (;;) {
    const bool room = connections_.size() < MAX_CONNECTIONS;
    if (!room && !at_limit_noted_) {
      print_text(clock_time() + std::to_string(MAX_CONNECTIONS) +
                 " connections at once: new ones wait until one ends\n\n");
    }
    at_limit_noted_ = !room;

    fds.assign(
        {{stop_fd_, POLLIN, 0}, {room ? listener_.fd() : -1, POLLIN, 0}, {input_fd_, POLLIN, 0}});
    polled.clear();
    Clock::time_point next = Clock::time_point::max();
    for (Connection& c : connections_) {
      fds.push_back(
          {c.fd.get(), static_cast<short>(c.phase == Phase::kSending ? POLLOUT : POLLIN), 0});
      polled.push_back(&c);
      next = std::min(next, c.deadline);
    }
    int timeout_ms = -1;
    if (next != Clock::time_point::max()) {
      // poll() takes an int; a longer wait simply goes round again.
      constexpr long long MAX_POLL_MS = 60'000;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
      timeout_ms = static_cast<int>(std::clamp<long long>(left, 0, MAX_POLL_MS));
    }
    if (::poll(fds.data(), fds.size(), timeout_ms) < 0 && errno != EINTR) return;

    if (fds[0].revents != 0) {
      for (Connection& c : connections_) {
        if (c.decoded && !c.done) give_up(c, "the monitor is stopping");
        flush(c);
      }
      return;
    }
    for (std::size_t i = 0; i < polled.size(); ++i) {
      if (fds[i + 3].revents != 0) on_ready(*polled[i]);
    }
    const Clock::time_point now = Clock::now();
    for (Connection& c : connections_) {
      if (!c.done && c.deadline <= now) expire(c);
    }
    if (fds[2].revents != 0) read_input();
    if (fds[1].revents != 0) accept_all();

    for (auto it = connections_.begin(); it != connections_.end();) {
      flush(*it);
      it = it->done ? connections_.erase(it) : std::next(it);
    }
    refresh_prompt();
  }
}

void Server::accept_all() {
  while (connections_.size() < MAX_CONNECTIONS) {
    Fd fd(::accept(listener_.fd(), nullptr, nullptr));
    if (!fd.valid()) return;  // none left (or gone again before we took it)
    ::fcntl(fd.get(), F_SETFD, FD_CLOEXEC);
    set_nonblocking(fd.get());
    const uid_t self = ::getuid();
    const std::optional<uid_t> peer = velmar_posix::peer_euid(fd.get());
    if (!peer) {
      print_text(clock_time() + "refused a connection: its peer's user is unknown\n\n");
      continue;
    }
    if (!velmar_posix::peer_allowed(*peer, self)) {
      print_text(clock_time() + "refused a connection from uid " + std::to_string(*peer) +
                 " (only uid " + std::to_string(self) + " and root may connect)\n\n");
      continue;
    }
    Connection& c = connections_.emplace_back();
    c.number = next_number_++;
    c.fd = std::move(fd);
    c.deadline = Clock::now() + CLIENT_TIME_LIMIT;
  }
}

void Server::on_ready(Connection& c) {
  if (c.done) return;
  switch (c.phase) {
    case Phase::kReading:
      read_request(c);
      break;
    case Phase::kSending:
      send_some(c);
      break;
    case Phase::kWaiting:
      watch_wait(c);
      break;
  }
}

// Reads what has arrived of the request line; bytes after its line feed are ignored.
void Server::read_request(Connection& c) {
  char chunk[READ_CHUNK_BYTES];
  for (;;) {
    const ssize_t n = ::recv(c.fd.get(), chunk, sizeof chunk, 0);
    if (would_block(n)) {
      if (errno == EINTR) continue;
      return;  // the rest when it comes
    }
    if (n < 0) {
      show(c, "dropped a connection: reading the request failed\n");
    } else if (n == 0 && c.in.empty()) {
      show(c, "a client connected and hung up without sending a request\n");
    } else if (n == 0) {
      show(c, "a client hung up after " + std::to_string(c.in.size()) +
                  " bytes, before the line feed that ends a request\n");
    }
    if (n <= 0) {
      c.done = true;
      return;
    }
    const std::size_t old_size = c.in.size();
    c.in.append(chunk, static_cast<std::size_t>(n));
    const std::size_t newline = c.in.find('\n', old_size);
    if (newline != std::string::npos) c.in.resize(newline + 1);
    if (c.in.size() > velmar_protocol::MAX_FRAME_BYTES) {
      show(c, "dropped a request longer than " + std::to_string(velmar_protocol::MAX_FRAME_BYTES) +
                  " bytes\n");
      c.done = true;
      return;
    }
    if (newline != std::string::npos) {
      start(c);
      return;
    }
  }
}

void Server::start(Connection& c) {
  auto decoded = velmar_protocol::decode_value(c.in);
  if (!decoded) {
    const auto* malformed = std::get_if<velmar_protocol::Malformed>(&decoded.error());
    show(c, "unreadable request (" + std::to_string(c.in.size()) +
                " bytes): " + (malformed != nullptr ? malformed->message : "too large") + "\n");
    c.done = true;
    return;
  }
  c.request = std::move(decoded.value());
  const RequestKind kind = request_kind(c.request);
  const std::string* agent = agent_name(c.request);
  const std::string* event = event_name(c.request);
  c.shown = options_.shows(kind == RequestKind::kRelay, agent, event);
  c.decoded = true;  // from here on, with --json, its line tells of it
  show(c, describe_request(c.request, {options_.full, screen_width()}));

  Record& r = c.record;
  r.number = c.number;
  r.time = utc_time(std::chrono::system_clock::now());
  r.kind = kind;
  if (agent != nullptr) r.agent = *agent;
  if (event != nullptr) r.event = *event;
  r.request = trimmed(c.in);

  switch (kind) {
    case RequestKind::kRelay:
      plan_relay(c);
      break;
    case RequestKind::kControl:
      send(c, control_reply_frame(options_), true);
      break;
    case RequestKind::kUnknown:
      show(c, "no reply sent\n");
      r.note = "not a request the monitor knows";
      c.done = true;
      break;
  }
}

// A question for the person, a hold, or the reply at once.
void Server::plan_relay(Connection& c) {
  const std::string* agent = agent_name(c.request);
  const std::string* event = event_name(c.request);
  const PermissionEvent* question =
      input_fd_ >= 0 && c.shown && agent != nullptr && event != nullptr
          ? find_permission_event(*agent, *event)
          : nullptr;
  if (question != nullptr) {
    c.question = question;
    c.wait = options_.ask_timeout;
    c.final_frame = NO_ANSWER_FRAME;
    send(c, std::string(HOLD_FRAME), false);
  } else if (options_.hold) {
    c.wait = *options_.hold;
    c.final_frame = relay_reply_frame(options_);
    send(c, std::string(HOLD_FRAME), false);
  } else {
    send(c, relay_reply_frame(options_), true);
  }
}

void Server::send(Connection& c, std::string frame, bool final) {
  c.frame = std::move(frame);
  c.frame_sent = 0;
  c.final = final;
  c.phase = Phase::kSending;
  c.deadline = Clock::now() + CLIENT_TIME_LIMIT;
  send_some(c);
}

void Server::send_some(Connection& c) {
  while (c.frame_sent < c.frame.size()) {
    const ssize_t n =
        ::send(c.fd.get(), c.frame.data() + c.frame_sent, c.frame.size() - c.frame_sent, 0);
    if (would_block(n)) {
      if (errno == EINTR) continue;
      return;  // the rest when the socket has room
    }
    if (n < 0) {
      give_up(c, "the client hung up");
      return;
    }
    c.frame_sent += static_cast<std::size_t>(n);
  }
  frame_out(c);
}

void Server::frame_out(Connection& c) {
  const std::string_view shown = std::string_view(c.frame).substr(0, c.frame.size() - 1);
  if (!c.final) {
    c.record.held = true;
    c.phase = Phase::kWaiting;
    c.deadline = Clock::now() + c.wait;
    show(c, "reply: " + std::string(shown) +
                (c.question != nullptr
                     ? ", waiting for your decision (at most " + seconds_text(c.wait) + ")\n"
                     : ", the final reply follows in " + seconds_text(c.wait) + "\n"));
    return;
  }
  auto sent = velmar_protocol::decode_value(c.frame);
  if (sent) c.record.reply = std::move(sent.value());
  show(c, "reply: " + std::string(shown) +
              (c.frame == NO_ANSWER_FRAME
                   ? " (no answer: the agent goes on as if Velmar were not running)\n"
                   : "\n"));
  c.done = true;
}

// During a hold or a question the client only reads; its end of stream means it gave up.
void Server::watch_wait(Connection& c) {
  char chunk[READ_CHUNK_BYTES];
  const ssize_t n = ::recv(c.fd.get(), chunk, sizeof chunk, 0);
  if (would_block(n) || n > 0) return;  // anything sent now is not part of the conversation
  if (c.question != nullptr) {
    c.record.decision = "none";
    give_up(c, "the agent gave up waiting (the hook hung up); the question is withdrawn");
  } else {
    give_up(c, "the client hung up during the hold");
  }
}

void Server::expire(Connection& c) {
  switch (c.phase) {
    case Phase::kReading:
      show(c, "dropped a connection: no complete request line within " +
                  std::to_string(CLIENT_TIME_LIMIT.count()) + " s\n");
      c.done = true;
      break;
    case Phase::kSending:
      give_up(c, "the client did not read it within " + std::to_string(CLIENT_TIME_LIMIT.count()) +
                     " s");
      break;
    case Phase::kWaiting:
      if (c.question != nullptr) {
        decide(c, std::nullopt, "no decision within " + seconds_text(c.wait));
      } else {
        send(c, c.final_frame, true);
      }
      break;
  }
}

void Server::give_up(Connection& c, std::string_view reason) {
  c.record.note = reason;
  show(c, "reply not sent: " + std::string(reason) + "\n");
  c.done = true;
}

// Ends a question: the decision in the agent's format, or (nothing) no answer at all.
void Server::decide(Connection& c, std::optional<Decision> decision, std::string_view why) {
  std::optional<Value> output;
  if (decision) output = decision_output(*c.question, *decision);
  c.record.decision = decision ? decision_name(*decision) : "none";
  c.question = nullptr;
  show(c, std::string(why) + "\n");
  if (!output) {
    send(c, std::string(NO_ANSWER_FRAME), true);
    return;
  }
  velmar_protocol::Object reply;
  reply.set("output", std::move(*output));
  send(c, velmar_protocol::encode(Value(std::move(reply))), true);
}

void Server::read_input() {
  char chunk[READ_CHUNK_BYTES];
  const ssize_t n = ::read(input_fd_, chunk, sizeof chunk);
  if (would_block(n)) return;
  if (n > 0) {
    input_.append(chunk, static_cast<std::size_t>(n));
    // A line this long is no answer; dropping it keeps the buffer small.
    if (input_.find('\n') == std::string::npos && input_.size() > MAX_TYPED_LINE_BYTES) {
      input_.clear();
    }
    for (std::size_t end = input_.find('\n'); end != std::string::npos; end = input_.find('\n')) {
      const std::string line = input_.substr(0, end);
      input_.erase(0, end + 1);
      take_line(line);
    }
    return;
  }
  // End of input: nobody is left to decide.
  input_fd_ = -1;
  print_text(clock_time() +
             "standard input is closed: no more questions; open ones get no decision\n\n");
  for (Connection& c : connections_) {
    if (c.question != nullptr && c.phase == Phase::kWaiting) {
      decide(c, std::nullopt, "no decision: standard input is closed");
    }
  }
}

void Server::take_line(std::string_view line) {
  if (trimmed(line).empty()) return;
  Connection* c = current_question();
  if (c == nullptr) {
    print_text("no question is waiting for an answer\n");
    return;
  }
  const std::optional<Decision> decision = parse_decision(line, *c->question);
  if (!decision) {
    print_text(std::string("answer y (allow), n (deny)") +
               (c->question->ask.empty() ? "" : " or a (ask)") + "\n");
    return;
  }
  decide(*c, decision, "decision: " + std::string(decision_name(*decision)));
}

Connection* Server::current_question() {
  for (Connection& c : connections_) {
    if (c.question != nullptr && c.phase == Phase::kWaiting && !c.done) return &c;
  }
  return nullptr;
}

// Keeps the oldest open question, with those queued behind it, the last thing on screen.
void Server::refresh_prompt() {
  Connection* current = current_question();
  if (current == nullptr) {
    prompted_ = 0;
    return;
  }
  if (current->number == prompted_ && !printed_since_prompt_) return;
  const std::size_t width = screen_width();
  const auto line = [width](const Connection& c) {
    const std::string* agent = agent_name(c.request);
    const std::string* event = event_name(c.request);
    const Value* hook = c.request.find("hook");
    return "#" + std::to_string(c.number) + " " + (agent != nullptr ? *agent : "?") + " " +
           (event != nullptr ? *event : "?") + "  " +
           (hook != nullptr ? tool_summary(*hook, width) : "(no tool named)");
  };
  const auto left = std::chrono::ceil<std::chrono::seconds>(current->deadline - Clock::now());
  std::string text = "question " + line(*current) + "  (" +
                     std::to_string(std::max<long long>(left.count(), 0)) + " s left)\n";
  for (const Connection& c : connections_) {
    if (&c != current && c.question != nullptr && c.phase == Phase::kWaiting && !c.done) {
      text += "  then " + line(c) + "\n";
    }
  }
  text +=
      current->question->ask.empty() ? "allow or deny? [y/n]\n" : "allow, deny or ask? [y/n/a]\n";
  print_text(text);
  prompted_ = current->number;
  printed_since_prompt_ = false;
}

void Server::show(Connection& c, std::string_view text) {
  // With --json a request's own lines are left out: its line tells all.
  if (!c.shown || (options_.json && c.decoded)) return;
  if (c.text.empty()) c.text = clock_time() + "#" + std::to_string(c.number) + " ";
  c.text += text;
}

void Server::flush(Connection& c) {
  if (!c.text.empty()) {
    print_text(c.text + "\n");
    c.text.clear();
  }
  if (c.done && c.decoded && c.shown && options_.json) {
    print_to(STDOUT_FILENO, json_line(c.record));
    printed_since_prompt_ = true;
  }
}

void Server::print_text(std::string_view text) {
  print_to(text_fd_, text);
  printed_since_prompt_ = true;
}

}  // namespace

void print_to(int fd, std::string_view text) {
  // An output that is gone is no reason to stop serving.
  static_cast<void>(velmar_posix::write_all(fd, text));
}

void print(std::string_view text) { print_to(STDOUT_FILENO, text); }

std::string seconds_text(std::chrono::milliseconds delay) {
  const auto ms = delay.count();
  std::string text = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
    while (fraction.back() == '0') fraction.pop_back();
    text += "." + fraction;
  }
  return text + " s";
}

std::size_t screen_width() {
  winsize size{};
  if (::isatty(STDOUT_FILENO) && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 &&
      size.ws_col > 0) {
    return size.ws_col;
  }
  if (const char* columns = std::getenv("COLUMNS")) {
    const std::string_view text = columns;
    std::size_t width = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), width);
    if (error == std::errc() && end == text.data() + text.size() && width > 0) return width;
  }
  return DEFAULT_WIDTH;
}

std::string relay_reply_frame(const Options& options) {
  if (!options.reply_output) return std::string(NO_ANSWER_FRAME);
  velmar_protocol::Object reply;
  reply.set("output", *options.reply_output);
  return velmar_protocol::encode(Value(std::move(reply)));
}

std::string control_reply_frame(const Options& options) {
  return velmar_protocol::encode(options.ctl_reply);
}

void serve(const Listener& listener, const Options& options, int stop_fd, int input_fd) {
  Server(listener, options, stop_fd, input_fd).run();
}

}  // namespace monitor
