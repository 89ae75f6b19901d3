// The monitor's loop: accept one connection at a time, show its request, answer it.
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
#include <cstdlib>
#include <string>
#include <utility>
#include <variant>

#include "display.h"
#include "fd.h"
#include "peer.h"
#include "velmar_protocol/messages.h"

namespace monitor {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t DEFAULT_WIDTH = 80;
constexpr std::size_t READ_CHUNK_BYTES = 8192;

enum class Wait { kReady, kTimedOut, kStopped };

// Waits for `events` on `fd` until the deadline, or until `stop_fd` is readable.
Wait wait_for(int fd, short events, int stop_fd, Clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Wait::kTimedOut;
    // poll() takes an int; a longer wait simply goes round again.
    constexpr long long MAX_POLL_MS = 60'000;
    pollfd fds[2] = {{stop_fd, POLLIN, 0}, {fd, events, 0}};
    const int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, MAX_POLL_MS)));
    if (n < 0 && errno != EINTR) return Wait::kTimedOut;
    if (n <= 0) continue;
    if (fds[0].revents != 0) return Wait::kStopped;
    if (fds[1].revents != 0) return Wait::kReady;
  }
}

std::string clock_time() {
  const time_t now = ::time(nullptr);
  tm local{};
  char text[16] = "??:??:??";
  if (::localtime_r(&now, &local) != nullptr) ::strftime(text, sizeof text, "%H:%M:%S", &local);
  return std::string("[") + text + "] ";
}

void set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

struct Request {
  enum Status { kLine, kHungUpEmpty, kHungUpPartial, kTimedOut, kTooLarge, kStopped, kError };
  Status status = kError;
  std::string bytes;  // the line with its line feed, or what arrived before the failure
};

// One request line within CLIENT_TIME_LIMIT. Bytes after the line feed are ignored.
Request read_request(int fd, int stop_fd) {
  const Clock::time_point deadline = Clock::now() + CLIENT_TIME_LIMIT;
  Request request;
  char chunk[READ_CHUNK_BYTES];
  for (;;) {
    switch (wait_for(fd, POLLIN, stop_fd, deadline)) {
      case Wait::kTimedOut:
        request.status = Request::kTimedOut;
        return request;
      case Wait::kStopped:
        request.status = Request::kStopped;
        return request;
      case Wait::kReady:
        break;
    }
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      request.status = Request::kError;
      return request;
    }
    if (n == 0) {
      request.status = request.bytes.empty() ? Request::kHungUpEmpty : Request::kHungUpPartial;
      return request;
    }
    const std::size_t old_size = request.bytes.size();
    request.bytes.append(chunk, static_cast<std::size_t>(n));
    const std::size_t newline = request.bytes.find('\n', old_size);
    if (newline != std::string::npos) request.bytes.resize(newline + 1);
    if (request.bytes.size() > velmar_protocol::MAX_FRAME_BYTES) {
      request.status = Request::kTooLarge;
      return request;
    }
    if (newline != std::string::npos) {
      request.status = Request::kLine;
      return request;
    }
  }
}

enum class Sent { kDone, kFailed, kStopped };

Sent send_all(int fd, std::string_view bytes, int stop_fd) {
  const Clock::time_point deadline = Clock::now() + CLIENT_TIME_LIMIT;
  while (!bytes.empty()) {
    switch (wait_for(fd, POLLOUT, stop_fd, deadline)) {
      case Wait::kTimedOut:
        return Sent::kFailed;
      case Wait::kStopped:
        return Sent::kStopped;
      case Wait::kReady:
        break;
    }
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return Sent::kFailed;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return Sent::kDone;
}

// Waits out the hold. False when the client hung up or the monitor is stopping.
bool hold(int fd, std::chrono::milliseconds delay, int stop_fd, std::string& note) {
  const Clock::time_point deadline = Clock::now() + delay;
  for (;;) {
    switch (wait_for(fd, POLLIN, stop_fd, deadline)) {
      case Wait::kTimedOut:
        return true;
      case Wait::kStopped:
        note = "reply not sent: the monitor is stopping\n";
        return false;
      case Wait::kReady:
        break;
    }
    char chunk[READ_CHUNK_BYTES];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
      note = "reply not sent: the client hung up during the hold\n";
      return false;
    }
    // Anything the client sends during the hold is not part of the conversation.
  }
}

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

void answer(int fd, std::string_view frame, int stop_fd) {
  const std::string_view shown = frame.substr(0, frame.size() - 1);  // without its line feed
  switch (send_all(fd, frame, stop_fd)) {
    case Sent::kDone:
      print("reply: " + std::string(shown) + "\n\n");
      break;
    case Sent::kFailed:
      print("reply not sent: the client hung up or did not read it\n\n");
      break;
    case Sent::kStopped:
      print("reply not sent: the monitor is stopping\n\n");
      break;
  }
}

void handle_connection(int fd, const Options& options, int stop_fd) {
  const uid_t self = ::getuid();
  const std::optional<uid_t> peer = peer_uid(fd);
  if (!peer) {
    print(clock_time() + "refused a connection: its peer's user is unknown\n\n");
    return;
  }
  if (!peer_allowed(*peer, self)) {
    print(clock_time() + "refused a connection from uid " + std::to_string(*peer) +
          " (only uid " + std::to_string(self) + " and root may connect)\n\n");
    return;
  }

  Request request = read_request(fd, stop_fd);
  switch (request.status) {
    case Request::kLine:
      break;
    case Request::kHungUpEmpty:
      print(clock_time() + "a client connected and hung up without sending a request\n\n");
      return;
    case Request::kHungUpPartial:
      print(clock_time() + "a client hung up after " + std::to_string(request.bytes.size()) +
            " bytes, before the line feed that ends a request\n\n");
      return;
    case Request::kTimedOut:
      print(clock_time() + "dropped a connection: no complete request line within " +
            std::to_string(CLIENT_TIME_LIMIT.count()) + " s\n\n");
      return;
    case Request::kTooLarge:
      print(clock_time() + "dropped a request longer than " +
            std::to_string(velmar_protocol::MAX_FRAME_BYTES) + " bytes\n\n");
      return;
    case Request::kStopped:
      return;
    case Request::kError:
      print(clock_time() + "dropped a connection: reading the request failed\n\n");
      return;
  }

  auto decoded = velmar_protocol::decode_value(request.bytes);
  if (!decoded) {
    const auto* malformed = std::get_if<velmar_protocol::Malformed>(&decoded.error());
    print(clock_time() + "unreadable request (" + std::to_string(request.bytes.size()) +
          " bytes): " + (malformed != nullptr ? malformed->message : "too large") + "\n\n");
    return;
  }
  const velmar_protocol::Value& value = decoded.value();
  print(clock_time() + describe_request(value, {options.full, screen_width()}));

  switch (request_kind(value)) {
    case RequestKind::kRelay:
      if (options.hold) {
        const std::string hold_frame = "{\"hold\":true}\n";
        if (send_all(fd, hold_frame, stop_fd) != Sent::kDone) {
          print("hold not sent: the client hung up or the monitor is stopping\n\n");
          return;
        }
        print("reply: {\"hold\":true}, the final reply follows in " + seconds_text(*options.hold) +
              "\n");
        std::string note;
        if (!hold(fd, *options.hold, stop_fd, note)) {
          print(note + "\n");
          return;
        }
      }
      answer(fd, relay_reply_frame(options), stop_fd);
      break;
    case RequestKind::kControl:
      answer(fd, control_reply_frame(options), stop_fd);
      break;
    case RequestKind::kUnknown:
      print("no reply sent\n\n");
      break;
  }
}

}  // namespace

void print(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // standard output is gone: keep serving regardless
    text.remove_prefix(static_cast<std::size_t>(n));
  }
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
  velmar_protocol::Object reply;
  reply.set("output", options.reply_output ? *options.reply_output : velmar_protocol::Value());
  return velmar_protocol::encode(velmar_protocol::Value(std::move(reply)));
}

std::string control_reply_frame(const Options& options) {
  return velmar_protocol::encode(options.ctl_reply);
}

void serve(const Listener& listener, const Options& options, int stop_fd) {
  set_nonblocking(listener.fd());
  for (;;) {
    const Wait waited = wait_for(listener.fd(), POLLIN, stop_fd, Clock::time_point::max());
    if (waited == Wait::kStopped) return;
    if (waited != Wait::kReady) continue;
    Fd client(::accept(listener.fd(), nullptr, nullptr));
    if (!client.valid()) continue;  // gone again before we took it, or EINTR
    ::fcntl(client.get(), F_SETFD, FD_CLOEXEC);
    set_nonblocking(client.get());
    handle_connection(client.get(), options, stop_fd);
  }
}

}  // namespace monitor
