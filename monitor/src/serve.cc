// The monitor's loop: serves every connection at once, shows each request and answers it.
#include "serve.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <list>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "console.h"
#include "decisions.h"
#include "display.h"
#include "fired.h"
#include "frames.h"
#include "question.h"
#include "record.h"
#include "request_work.h"
#include "snapshot.h"
#include "strip.h"
#include "terminal.h"
#include "velmar_posix/peer_credentials.h"
#include "velmar_posix/unique_fd.h"
#include "velmar_protocol/messages.h"

namespace monitor {
namespace {

using Clock = std::chrono::steady_clock;
using velmar_posix::UniqueFd;
using velmar_protocol::Object;
using velmar_protocol::Value;

constexpr std::size_t READ_CHUNK_BYTES = 8192;
// After accept() ran out of descriptors: how long the listener rests, unless a
// connection ends first.
constexpr std::chrono::milliseconds ACCEPT_REST{250};
// A shortage of descriptors is told once, and again only after this long.
constexpr std::chrono::minutes SHORTAGE_NOTE_INTERVAL{1};
// The descriptors polled before the clients': stop pipe, listener, input, worker.
constexpr std::size_t FIXED_FDS = 4;

void set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

bool would_block(ssize_t n) {
  return n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK);
}

std::string decimal(std::uint64_t n) { return std::to_string(n); }

enum class Phase { kReading, kPreparing, kSending, kWaiting };

// One client, from its accept to its last frame.
struct Client {
  std::uint64_t number = 0;
  UniqueFd fd;
  Phase phase = Phase::kReading;
  Clock::time_point deadline;  // of the phase
  std::string in;              // the request line as it arrives
  bool big = false;            // holds one of the places of big requests
  bool parked = false;         // waits for such a place: not read meanwhile
  std::string frame;           // the frame being sent, whole
  std::size_t frame_sent = 0;  // how much of it is out
  bool final = true;           // `frame` ends the conversation
  // After {"hold":true}: how long the wait lasts, and the frame that ends it.
  std::chrono::milliseconds wait{0};
  std::string final_frame;
  const PermissionEvent* question = nullptr;  // the wait is for the person's decision
  QuestionView view;                          // what the question shows
  bool decoded = false;                       // `request` holds the request
  Value request;
  bool shown = true;  // passes the filters
  Record record;
  std::string text;   // what is still to be shown about it
  bool done = false;  // to be closed
};

class Server {
 public:
  Server(const Listener& listener, const Options& options, const Screens& screens, int stop_fd,
         int input_fd)
      : listener_(listener),
        options_(options),
        screens_(screens),
        colors_{use_color(options.color, screens.text_fd)},
        stop_fd_(stop_fd),
        console_({.text = screens.text,
                  .records = screens.records,
                  .text_fd = screens.text_fd,
                  .input_fd = options.ask ? input_fd : -1,
                  .colors = colors_,
                  .deny_on_timeout = options.deny_on_timeout}) {
    console_.on_fired_key([this] { return what_fired_text(); });
  }

  void run();

 private:
  bool stop_requested();
  void accept_all();
  void on_ready(Client& c);
  void read_request(Client& c);
  void start(Client& c);
  void begin(Client& c, Prepared prepared);
  void plan_relay(Client& c, Prepared& prepared);
  void take_prepared();
  void end_client(Client& c);
  std::string control_frame(const Value& request);
  void send(Client& c, std::string frame, bool final);
  void send_some(Client& c);
  void frame_out(Client& c);
  bool hung_up(const Client& c) const;
  void watch_wait(Client& c);
  void expire(Client& c);
  void give_up(Client& c, std::string_view reason);
  void decide(Client& c, std::optional<Decision> decision, std::string_view why);
  void withdraw(Client& c);
  void read_input();
  void show(Client& c, std::string_view text);
  void flush(Client& c);
  void print_text(std::string_view text);
  void show_what_fired();

 public:
  // The table of what fired, as text: for a key of the console.
  std::string what_fired_text() const { return fired_.text(wiring_.get()); }

 private:
  const Listener& listener_;
  const Options& options_;
  const Screens screens_;
  const Colors colors_;
  const int stop_fd_;
  Console console_;  // what the person sees and types
  std::list<Client> clients_;
  QuestionQueue<Client> questions_;
  std::uint64_t next_number_ = 1;
  bool at_limit_noted_ = false;
  Clock::time_point accept_rest_until_{};
  std::optional<Clock::time_point> out_of_descriptors_noted_;
  RequestWorker worker_;
  std::size_t big_held_ = 0;  // places of big requests taken
  FiredTable fired_{std::chrono::system_clock::now()};
  WiringReader wiring_{wire_beside_self()};
};

void Server::run() {
  set_nonblocking(listener_.fd());
  std::vector<pollfd> fds;
  std::vector<Client*> polled;
  for (;;) {
    const bool room = clients_.size() < MAX_CONNECTIONS;
    if (!room && !at_limit_noted_) {
      print_text(clock_time() + std::to_string(MAX_CONNECTIONS) +
                 " connections at once: new ones wait until one ends\n\n");
    }
    at_limit_noted_ = !room;
    Clock::time_point now = Clock::now();
    const bool accepting = room && now >= accept_rest_until_;

    fds.assign({{stop_fd_, POLLIN, 0},
                {accepting ? listener_.fd() : -1, POLLIN, 0},
                {console_.input_fd(), POLLIN, 0},
                {worker_.wake_fd(), POLLIN, 0}});
    polled.clear();
    Clock::time_point next = console_.next_turn();
    if (room && !accepting) next = std::min(next, accept_rest_until_);
    for (Client& c : clients_) {
      // A request being prepared, or one waiting for a place, is not read meanwhile.
      const bool idle = c.parked || c.phase == Phase::kPreparing;
      fds.push_back({idle ? -1 : c.fd.get(),
                     static_cast<short>(c.phase == Phase::kSending ? POLLOUT : POLLIN), 0});
      polled.push_back(&c);
      next = std::min(next, c.deadline);
    }
    int timeout_ms = -1;
    if (next != Clock::time_point::max()) {
      // poll() takes an int; a longer wait simply goes round again.
      constexpr long long MAX_POLL_MS = 60'000;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
      timeout_ms = static_cast<int>(std::clamp<long long>(left, 0, MAX_POLL_MS));
    }
    if (::poll(fds.data(), fds.size(), timeout_ms) < 0 && errno != EINTR) return;

    if (fds[0].revents != 0 && stop_requested()) {
      for (Client& c : clients_) {
        if (c.decoded && !c.done) give_up(c, "the monitor is stopping");
        flush(c);
      }
      show_what_fired();
      return;
    }
    for (std::size_t i = 0; i < polled.size(); ++i) {
      if (fds[i + FIXED_FDS].revents != 0) on_ready(*polled[i]);
    }
    if (fds[3].revents != 0) take_prepared();
    now = Clock::now();
    for (Client& c : clients_) {
      if (!c.done && c.deadline <= now) expire(c);
    }
    if (fds[2].revents != 0) read_input();
    if (fds[1].revents != 0) accept_all();

    for (auto it = clients_.begin(); it != clients_.end();) {
      flush(*it);
      if (it->done) {
        end_client(*it);
        it = clients_.erase(it);
        accept_rest_until_ = {};  // a descriptor is free again
      } else {
        ++it;
      }
    }
    // Places of big requests freed: those waiting for one are read again, oldest first.
    for (Client& c : clients_) {
      if (!c.parked || big_held_ >= MAX_BIG_REQUESTS) continue;
      c.parked = false;
      c.big = true;
      ++big_held_;
      c.deadline = Clock::now() + CLIENT_TIME_LIMIT;
    }
    console_.turn();
  }
}

// Reads what the signal handler wrote. Ctrl-C while the pager has the terminal is the
// pager's: it does not stop the monitor. A resized terminal gets the question again, in
// its new width.
bool Server::stop_requested() {
  char bytes[64];
  const ssize_t n = ::read(stop_fd_, bytes, sizeof bytes);
  if (n <= 0) return n == 0;
  for (ssize_t i = 0; i < n; ++i) {
    if (bytes[i] == RESIZED) {
      console_.redraw();
    } else if (bytes[i] != STOP_INTERRUPT || !console_.paging()) {
      return true;
    }
  }
  return false;
}

void Server::accept_all() {
  while (clients_.size() < MAX_CONNECTIONS) {
    UniqueFd fd(::accept(listener_.fd(), nullptr, nullptr));
    if (!fd.valid()) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // The connection stays queued; polling the listener now would only spin.
        const Clock::time_point now = Clock::now();
        accept_rest_until_ = now + ACCEPT_REST;
        if (!out_of_descriptors_noted_ ||
            *out_of_descriptors_noted_ + SHORTAGE_NOTE_INTERVAL <= now) {
          print_text(clock_time() + "out of file descriptors (" + std::strerror(errno) + ") with " +
                     std::to_string(clients_.size()) +
                     " connections open: new ones wait until one ends\n\n");
          out_of_descriptors_noted_ = now;
        }
      }
      return;  // none left (or gone again before we took it)
    }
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
    Client& c = clients_.emplace_back();
    c.number = next_number_++;
    c.fd = std::move(fd);
    c.deadline = Clock::now() + CLIENT_TIME_LIMIT;
    c.shown = options_.shows(false, nullptr, nullptr);  // until its request says more
    c.record.number = c.number;
    c.record.time = utc_time(std::chrono::system_clock::now());
  }
}

void Server::on_ready(Client& c) {
  if (c.done) return;
  switch (c.phase) {
    case Phase::kReading: read_request(c); break;
    case Phase::kPreparing: break;
    case Phase::kSending: send_some(c); break;
    case Phase::kWaiting: watch_wait(c); break;
  }
}

// Reads what has arrived of the request line; bytes after its line feed are ignored.
void Server::read_request(Client& c) {
  char chunk[READ_CHUNK_BYTES];
  for (;;) {
    const ssize_t n = ::recv(c.fd.get(), chunk, sizeof chunk, 0);
    if (would_block(n)) {
      if (errno == EINTR) continue;
      return;  // the rest when it comes
    }
    if (n < 0) {
      c.record.note = "reading the request failed";
      show(c, "dropped a connection: reading the request failed\n");
    } else if (n == 0 && c.in.empty()) {
      c.record.note = "hung up without sending a request";
      show(c, "a client connected and hung up without sending a request\n");
    } else if (n == 0) {
      c.record.note = "hung up after " + std::to_string(c.in.size()) +
                      " bytes, before the line feed that ends a request";
      show(c, "a client " + c.record.note + "\n");
    }
    if (n <= 0) {
      c.done = true;
      return;
    }
    const std::size_t old_size = c.in.size();
    c.in.append(chunk, static_cast<std::size_t>(n));
    const std::size_t newline = c.in.find('\n', old_size);
    if (newline != std::string::npos) c.in.resize(newline + 1);
    if (c.in.size() > BIG_REQUEST_BYTES && !c.big) {
      if (big_held_ >= MAX_BIG_REQUESTS) {
        // Read on once a place is free; its time limit waits for that too.
        c.parked = true;
        c.deadline = Clock::time_point::max();
        return;
      }
      c.big = true;
      ++big_held_;
    }
    if (c.in.size() > velmar_protocol::MAX_FRAME_BYTES) {
      c.record.note =
          "a request longer than " + std::to_string(velmar_protocol::MAX_FRAME_BYTES) + " bytes";
      show(c, "dropped " + c.record.note + "\n");
      c.done = true;
      return;
    }
    if (newline != std::string::npos) {
      start(c);
      return;
    }
  }
}

void Server::start(Client& c) {
  const PrepareSettings settings{.options = &options_,
                                 .describe = screens_.records == nullptr,
                                 .display = {.full = options_.full,
                                             .width = screen_width(screens_.text_fd),
                                             .fold_members = FOLD_MEMBERS},
                                 .asking = console_.answering()};
  if (c.big && worker_.running()) {
    // Its decoding takes long: the worker does it while the loop serves the others.
    c.phase = Phase::kPreparing;
    c.deadline = Clock::time_point::max();
    worker_.submit(c.number, std::exchange(c.in, std::string()), settings);
    return;
  }
  begin(c, prepare(c.in, settings));
}

void Server::take_prepared() {
  for (auto& [number, prepared] : worker_.take_done()) {
    for (Client& c : clients_) {
      if (c.number == number && c.phase == Phase::kPreparing) {
        c.phase = Phase::kReading;
        c.deadline = Clock::now() + CLIENT_TIME_LIMIT;
        begin(c, std::move(prepared));
        break;
      }
    }
  }
}

void Server::begin(Client& c, Prepared prepared) {
  if (!prepared.readable) {
    c.record.note = prepared.note;
    show(c, c.record.note + "\n");
    c.done = true;
    return;
  }
  c.shown = prepared.shown;
  c.decoded = true;  // from here on, with --json, its line tells of it
  show(c, prepared.description);

  Record& r = c.record;
  const RequestKind kind = prepared.kind;
  r.kind = kind;
  r.agent = prepared.agent;
  r.event = prepared.event;
  r.request = std::move(prepared.stripped);
  if (prepared.request) c.request = std::move(*prepared.request);
  if (kind == RequestKind::kRelay && r.agent && r.event) {
    fired_.note(*r.agent, *r.event, std::chrono::system_clock::now());
  }

  switch (kind) {
    case RequestKind::kRelay: plan_relay(c, prepared); break;
    case RequestKind::kControl: send(c, control_frame(c.request), true); break;
    case RequestKind::kUnknown:
      show(c, "no reply sent\n");
      r.note = "not a request the monitor knows";
      c.done = true;
      break;
  }
}

// A question for the person, a hold, or the reply at once. Only what the filters show is
// asked about: a hidden question would be decided on unseen.
void Server::plan_relay(Client& c, Prepared& prepared) {
  // The person's input may have closed while the request was prepared.
  if (prepared.question != nullptr && console_.answering()) {
    c.question = prepared.question;
    c.view = std::move(prepared.view);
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

// The reply to a control request: what --ctl-reply says, else the monitor's own answer.
// snapshot lists the open questions; answer and handBack settle one, named by its number.
std::string Server::control_frame(const Value& request) {
  if (options_.ctl_reply) return control_reply_frame(options_);
  const std::string* ctl = request.find("ctl") != nullptr && request.find("ctl")->is_string()
                               ? &request.find("ctl")->as_string()
                               : nullptr;
  const Value* args = request.find("args");
  const auto error = [](std::string text) {
    Object output;
    output.set("error", Value(std::move(text)));
    return control_output_frame(Value(std::move(output)));
  };
  if (ctl != nullptr && *ctl == "snapshot") {
    velmar_protocol::Array questions;
    const Clock::time_point now = Clock::now();
    const std::size_t budget =
        SNAPSHOT_QUESTIONS_BYTES / std::max<std::size_t>(questions_.all().size(), 1);
    for (const Client* open : questions_.all()) {
      const Client& c = *open;
      questions.push_back(snapshot_question(
          {.number = c.number,
           .agent = c.record.agent ? std::string_view(*c.record.agent) : std::string_view(),
           .event = c.record.event ? std::string_view(*c.record.event) : std::string_view(),
           .view = &c.view,
           .seconds_left = std::max<long long>(
               std::chrono::ceil<std::chrono::seconds>(c.deadline - now).count(), 0)},
          budget));
    }
    Object output;
    output.set("questions", Value(std::move(questions)));
    output.set("fired", fired_.json(wiring_.get()));
    return control_output_frame(Value(std::move(output)));
  }
  if (ctl != nullptr && (*ctl == "answer" || *ctl == "handBack")) {
    const Value* id = args != nullptr ? args->find("promptId") : nullptr;
    if (id == nullptr || !id->is_string()) return error("promptId must be a question's number");
    Client* c = questions_.numbered(id->as_string());
    if (c == nullptr) return error("no open question #" + id->as_string());
    // A hook that hung up since the loop last looked gets nothing: say so, not "decided".
    if (hung_up(*c)) {
      c->record.decision = "none";
      give_up(*c, "the agent gave up waiting (the hook hung up); the question is withdrawn");
      return error("question #" + id->as_string() + " was withdrawn: its hook hung up");
    }
    std::optional<Decision> decision;
    if (*ctl == "answer") {
      const Value* answer = args->find("answer");
      const std::string word = answer != nullptr && answer->is_string() ? answer->as_string() : "";
      if (word == "allow") decision = Decision::kAllow;
      if (word == "deny") decision = Decision::kDeny;
      if (word == "ask" && !c->question->ask.empty()) decision = Decision::kAsk;
      if (!decision) {
        return error(c->question->ask.empty() ? "answer \"allow\" or \"deny\""
                                              : "answer \"allow\", \"deny\" or \"ask\"");
      }
      decide(*c, decision, "decision: " + std::string(decision_name(*decision)) + " (by ctl)");
    } else {
      decide(*c, std::nullopt, "handed back by ctl: no decision");
    }
    if (c->done && c->frame_sent < c->frame.size()) {
      return error("question #" + id->as_string() +
                   " was withdrawn: its hook hung up before the decision reached it");
    }
    Object output;
    output.set("promptId", Value(id->as_string()));
    output.set("decision", Value(decision ? std::string(decision_name(*decision)) : "none"));
    return control_output_frame(Value(std::move(output)));
  }
  return control_output_frame(Value(Object()));
}

void Server::send(Client& c, std::string frame, bool final) {
  c.frame = std::move(frame);
  c.frame_sent = 0;
  c.final = final;
  c.phase = Phase::kSending;
  c.deadline = Clock::now() + CLIENT_TIME_LIMIT;
  send_some(c);
}

void Server::send_some(Client& c) {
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

void Server::frame_out(Client& c) {
  const std::string_view shown = std::string_view(c.frame).substr(0, c.frame.size() - 1);
  if (!c.final) {
    c.record.held = true;
    c.phase = Phase::kWaiting;
    c.deadline = Clock::now() + c.wait;
    if (c.question != nullptr) {
      questions_.add(&c);
      console_.open({.number = c.number,
                     .agent = c.record.agent.value_or(""),
                     .event = c.record.event.value_or(""),
                     .permission = c.question,
                     .view = &c.view,
                     .event_json = c.request.find("hook"),
                     .deadline = c.deadline});
    }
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

// Whether a waiting client has hung up (its end of stream or an error is there to read).
bool Server::hung_up(const Client& c) const {
  char byte;
  const ssize_t n = ::recv(c.fd.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// During a hold or a question the client only reads; its end of stream means it gave up.
void Server::watch_wait(Client& c) {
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

void Server::expire(Client& c) {
  switch (c.phase) {
    case Phase::kPreparing: break;  // no time limit: the monitor is the one taking time
    case Phase::kReading:
      c.record.note =
          "no complete request line within " + std::to_string(CLIENT_TIME_LIMIT.count()) + " s";
      show(c, "dropped a connection: " + c.record.note + "\n");
      c.done = true;
      break;
    case Phase::kSending:
      give_up(c, "the client did not read it within " + std::to_string(CLIENT_TIME_LIMIT.count()) +
                     " s");
      break;
    case Phase::kWaiting:
      if (c.question != nullptr) {
        const std::string why = "no decision within " + seconds_text(c.wait);
        if (options_.deny_on_timeout) {
          decide(c, Decision::kDeny, why + ": denied, as --ask-default says");
        } else {
          decide(c, std::nullopt, why);
        }
      } else {
        send(c, c.final_frame, true);
      }
      break;
  }
}

// Before a client goes: its place of a big request is free, and its big request is freed
// on the worker.
void Server::end_client(Client& c) {
  withdraw(c);
  if (!c.big) return;
  --big_held_;
  worker_.dispose(std::move(c.request));
}

void Server::give_up(Client& c, std::string_view reason) {
  withdraw(c);
  c.record.note = reason;
  show(c, "reply not sent: " + std::string(reason) + "\n");
  c.done = true;
}

// Ends a question: the decision in the agent's format, or (nothing) no answer at all.
void Server::decide(Client& c, std::optional<Decision> decision, std::string_view why) {
  std::optional<Value> output;
  if (decision) output = decision_output(*c.question, *decision);
  c.record.decision = decision ? decision_name(*decision) : "none";
  c.question = nullptr;
  withdraw(c);
  const std::string_view color = !decision                      ? std::string_view()
                                 : *decision == Decision::kDeny ? colors_.red()
                                                                : colors_.green();
  show(c, std::string(color) + std::string(why) +
              std::string(color.empty() ? "" : colors_.reset()) + "\n");
  send(c, output ? reply_frame(*output) : std::string(NO_ANSWER_FRAME), true);
}

// A question is no longer open: neither listed nor asked.
void Server::withdraw(Client& c) {
  questions_.remove(&c);
  console_.settled(c.number);
}

// The person's answers, each applied only while its question is still open: one settled
// meanwhile (by ctl, its hook gone, its time out) keeps what it got.
void Server::read_input() {
  for (const TypedAnswer& answer : console_.read_input()) {
    Client* c = questions_.numbered(decimal(answer.number));
    if (c == nullptr) {
      print_text("question #" + decimal(answer.number) +
                 " was settled before your answer came: the answer is not applied\n");
      continue;
    }
    decide(*c, answer.decision, "decision: " + std::string(decision_name(answer.decision)));
  }
  if (!console_.input_ended()) return;
  // End of input: nobody is left to decide.
  print_text(clock_time() +
             "standard input is closed: no more questions; open ones get no decision\n\n");
  while (Client* c = questions_.first()) {
    decide(*c, std::nullopt, "no decision: standard input is closed");
  }
}

void Server::show(Client& c, std::string_view text) {
  // With --json a request's own lines are left out: its line tells all.
  if (!c.shown || (screens_.records != nullptr && c.decoded)) return;
  if (c.text.empty()) {
    c.text = clock_time() + std::string(colors_.bold()) + "#" + decimal(c.number) +
             std::string(colors_.reset()) + " ";
  }
  c.text += text;
}

void Server::flush(Client& c) {
  if (!c.text.empty()) {
    print_text(c.text + "\n");
    c.text.clear();
  }
  if (c.done && c.shown && screens_.records != nullptr) {
    static_cast<void>(screens_.records->put(json_line(c.record)));
    console_.printed();
  }
}

// At the stop: the table of what fired, as text, or with --json as its record.
void Server::show_what_fired() {
  const Wiring wiring = wiring_.get();
  if (screens_.records != nullptr) {
    static_cast<void>(
        screens_.records->put(fired_line(std::chrono::system_clock::now(), fired_.json(wiring))));
  } else {
    print_text(fired_.text(wiring) + "\n");
  }
}

void Server::print_text(std::string_view text) { console_.print(text); }

}  // namespace

void serve(const Listener& listener, const Options& options, const Screens& screens, int stop_fd,
           int input_fd) {
  Server(listener, options, screens, stop_fd, input_fd).run();
}

}  // namespace monitor
