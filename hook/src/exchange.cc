// One relay request to the application and its final frame back.
#include "exchange.h"

#include <chrono>
#include <utility>
#include <variant>

#include "transport/clock.h"

namespace relay {
namespace {

using velmar_protocol::AppFrame;
using velmar_protocol::Value;

constexpr std::chrono::milliseconds CONNECT_WAIT{300};
constexpr std::chrono::seconds REPLY_DEADLINE{1};
constexpr std::chrono::seconds HOLD_DEADLINE{590};

// The value at the end of a path of member names, through objects only; or nullptr.
Value* follow(Value& value, std::span<const std::string_view> path) {
  Value* at = &value;
  for (std::string_view name : path) {
    at = at->find(name);
    if (at == nullptr) return nullptr;
  }
  return at;
}

// Frees the string's memory, not just its contents: a trimmed event can be megabytes.
void release(std::string& s) { std::string().swap(s); }

}  // namespace

void blank_large_strings(Value& value) {
  switch (value.kind()) {
    case Value::Kind::kString:
      if (value.as_string().size() > STRING_LIMIT_BYTES) release(value.as_string());
      break;
    case Value::Kind::kArray:
      for (Value& element : value.as_array()) blank_large_strings(element);
      break;
    case Value::Kind::kObject:
      for (velmar_protocol::Member& member : value.as_object()) blank_large_strings(member.value);
      break;
    default:
      break;
  }
}

std::optional<std::string> encode_for_sending(velmar_protocol::RelayRequest& request) {
  std::string line = velmar_protocol::encode(request);
  if (line.size() > velmar_protocol::MAX_FRAME_BYTES) {
    // Trimmed once, in place; nothing outside these three places is ever cut.
    release(line);
    for (std::span<const std::string_view> path : TRIM_PATHS) {
      if (Value* target = follow(request.hook, path)) blank_large_strings(*target);
    }
    line = velmar_protocol::encode(request);
  }
  if (line.empty() || line.size() > velmar_protocol::MAX_FRAME_BYTES) return std::nullopt;
  return line;
}

std::optional<AppFrame> exchange(velmar_protocol::RelayRequest request) {
  std::optional<std::string> line = encode_for_sending(request);
  // The line carries everything from here on; the request's memory goes now.
  { const velmar_protocol::RelayRequest released = std::move(request); }
  if (!line) return std::nullopt;
  std::optional<SentRequest> sent = send_line(*line);
  release(*line);
  if (!sent) return std::nullopt;
  return final_frame(*sent);
}

std::optional<SentRequest> send_line(std::string_view line) {
  const transport::Deadline reply_deadline = transport::monotonic_now() + REPLY_DEADLINE;
  auto opened = transport::unix::Connection::open(CONNECT_WAIT);
  if (!opened) return std::nullopt;
  SentRequest sent{std::move(opened.value()), reply_deadline};
  if (!sent.connection.send(line, reply_deadline)) return std::nullopt;
  return sent;
}

std::optional<AppFrame> final_frame(SentRequest& sent) {
  transport::unix::Connection& connection = sent.connection;
  std::optional<std::string> first = connection.receive(sent.reply_deadline);
  if (!first) return std::nullopt;
  auto frame = velmar_protocol::decode_app_frame(*first);
  if (!frame) return std::nullopt;

  const velmar_protocol::Hold* hold = std::get_if<velmar_protocol::Hold>(&frame.value());
  if (hold == nullptr || !hold->hold) return std::move(frame.value());

  // The application will answer later: one more frame, whatever it is, is the last.
  const transport::Deadline hold_deadline = transport::monotonic_now() + HOLD_DEADLINE;
  std::optional<std::string> second = connection.receive(hold_deadline);
  if (!second) return std::nullopt;
  auto final = velmar_protocol::decode_app_frame(*second);
  if (!final) return std::nullopt;
  return std::move(final.value());
}

}  // namespace relay
