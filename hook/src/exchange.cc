// One relay request to the application and its final frame back.
#include "exchange.h"

#include <chrono>
#include <utility>
#include <variant>

#include "velmar_posix/clock.h"

namespace relay {
namespace {

using velmar_protocol::AppFrame;

constexpr std::chrono::milliseconds CONNECT_WAIT{300};
constexpr std::chrono::seconds REPLY_DEADLINE{1};
constexpr std::chrono::seconds HOLD_DEADLINE{590};

}  // namespace

std::optional<SentRequest> send_line(std::string_view line) {
  // The clock starts before the connect, so one deadline covers connecting, sending and the first
  // frame: a connect that takes 300 ms leaves about 700 ms for the rest.
  const velmar_posix::Deadline reply_deadline = velmar_posix::monotonic_now() + REPLY_DEADLINE;
  auto opened = transport::unix::Connection::open(CONNECT_WAIT);
  if (!opened) return std::nullopt;
  SentRequest sent{std::move(opened.value()), reply_deadline};
  if (!sent.connection.send(line, reply_deadline)) return std::nullopt;
  return sent;
}

// Empty means that no frame came in time, the stream ended or a frame did not decode; the caller
// cannot tell which.
std::optional<AppFrame> final_frame(SentRequest& sent) {
  transport::unix::Connection& connection = sent.connection;
  std::optional<std::string> first = connection.receive(sent.reply_deadline);
  if (!first) return std::nullopt;
  auto frame = velmar_protocol::decode_app_frame(*first);
  if (!frame) return std::nullopt;

  const velmar_protocol::Hold* hold = std::get_if<velmar_protocol::Hold>(&frame.value());
  // A reply, or a Hold whose flag is false, is already final and goes back as it came.
  if (hold == nullptr || !hold->hold) return std::move(frame.value());

  // The application will answer later: one more frame, whatever it is, is the last.
  const velmar_posix::Deadline hold_deadline = velmar_posix::monotonic_now() + HOLD_DEADLINE;
  // The 590 seconds count from here, not from the request, so the whole exchange can last about
  // 591 seconds.
  std::optional<std::string> second = connection.receive(hold_deadline);
  if (!second) return std::nullopt;
  auto final = velmar_protocol::decode_app_frame(*second);
  if (!final) return std::nullopt;
  return std::move(final.value());
}

}  // namespace relay
