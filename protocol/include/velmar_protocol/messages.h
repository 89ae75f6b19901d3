// Everything that crosses the socket: the two requests, the application's frames,
// their encoding as one line of compact JSON, and decoding with the frame limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velmar_protocol/json.h"
#include "velmar_protocol/result.h"

namespace velmar_protocol {

constexpr std::uint32_t PROTOCOL_VERSION = 1;

// The largest frame in either direction, its line feed included.
constexpr std::size_t MAX_FRAME_BYTES = 8'388'608;

// How deep a request nests, counted from its outermost object: a relay request wraps an
// event read with MAX_DEPTH once ("hook"), a control request wraps an answer read with
// MAX_DEPTH twice ("args", "answer"). The application must read requests this deep.
constexpr std::size_t MAX_REQUEST_DEPTH = MAX_DEPTH + 2;
// The deepest `output` the hook takes in a Reply: the frame around it is one level more,
// and the hook reads frames with MAX_DEPTH.
constexpr std::size_t MAX_OUTPUT_DEPTH = MAX_DEPTH - 1;

// Variable name to value, in ascending byte order of the names.
using EnvMap = std::map<std::string, std::string, std::less<>>;

// One agent hook event on its way to the application. Written with its members in
// declaration order.
struct RelayRequest {
  std::uint32_t v = PROTOCOL_VERSION;
  std::string app;
  std::vector<std::uint32_t> ppids;
  std::vector<std::string> parent_names;
  EnvMap env;
  Value hook;
};

// One control request. `args` is an object whose members are written in stored order.
struct CtlRequest {
  std::uint32_t v = PROTOCOL_VERSION;
  std::string ctl;
  Value args = Object();
  friend bool operator==(const CtlRequest& a, const CtlRequest& b) = default;
};

// The application's answer: `output` absent means it has nothing for the agent.
struct Reply {
  std::optional<Value> output;
  friend bool operator==(const Reply& a, const Reply& b) = default;
};

// true: one more frame, the final one, follows; false: the exchange is unanswered.
struct Hold {
  bool hold = false;
  friend bool operator==(const Hold& a, const Hold& b) = default;
};

using AppFrame = std::variant<Reply, Hold>;

struct FrameTooLarge {
  friend bool operator==(const FrameTooLarge&, const FrameTooLarge&) = default;
};
struct Malformed {
  std::string message;
  friend bool operator==(const Malformed& a, const Malformed& b) = default;
};
using ProtocolError = std::variant<FrameTooLarge, Malformed>;

// Compact JSON followed by one line feed; the empty string if the writer fails.
std::string encode(const RelayRequest& request);
std::string encode(const CtlRequest& request);
std::string encode(const Value& value);

// A relay request's line in two pieces around the event: encode(request) is
// encode_relay_head(request), the compact form of request.hook, then RELAY_TAIL.
std::string encode_relay_head(const RelayRequest& request);
constexpr std::string_view RELAY_TAIL = "}\n";

// One received frame, with or without its line feed. Input longer than MAX_FRAME_BYTES
// fails with FrameTooLarge before any parsing. An AppFrame is matched against the Hold
// shape first, then the Reply shape.
Result<AppFrame, ProtocolError> decode_app_frame(std::string_view bytes);
Result<Value, ProtocolError> decode_value(std::string_view bytes);
// A request as the application reads it: like decode_value, nested up to MAX_REQUEST_DEPTH.
Result<Value, ProtocolError> decode_request(std::string_view bytes);

}  // namespace velmar_protocol
