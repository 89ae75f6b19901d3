// Whether an application answers on the socket, asked as the hook would ask it: a plain
// connect with a short bounded wait, and the peer's user checked. Nothing is sent.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

namespace wire {

struct SocketState {
  enum class Kind {
    kAnswers,    // connected, to a peer of this user or root
    kNoSocket,   // nothing at the path: the application is not running
    kRefused,    // a socket file that nothing listens on, or that refuses us
    kBusy,       // no connection within the wait
    kOtherUser,  // the listener is another user, whom the hook does not believe
    kUnusable,   // no path, one too long, or another failure
  };
  Kind kind = Kind::kUnusable;
  std::string detail;  // for people: why
  std::optional<uid_t> peer;
};

// Connects to path within `wait`, never blocking longer, and hangs up at once.
SocketState probe_socket(const std::string& path, std::chrono::milliseconds wait);

}  // namespace wire
