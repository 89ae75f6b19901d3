// Encoding and decoding of the messages on the socket.
#include "velmar_protocol/messages.h"

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "velmar_protocol/compact_text.h"

namespace velmar_protocol {
namespace {

void append_uint(std::uint64_t n, std::string& out) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

// Room for the fixed member names, separators and the line feed of either request.
constexpr std::size_t ENVELOPE_BYTES = 96;

// The reader folds a repeated member name into one member, but a frame shape must not
// fit when "hold" or "output" appears twice at the top. The compact-text scan reports that.
constexpr std::string_view FRAME_NAMES[] = {"hold", "output"};
constexpr CompactOptions FRAME_SCAN{FRAME_NAMES, {}, 0};

Result<Value, ProtocolError> read_frame(std::string_view bytes, std::size_t max_depth = MAX_DEPTH) {
  if (bytes.size() > MAX_FRAME_BYTES) return fail(ProtocolError(FrameTooLarge{}));
  auto parsed = parse(bytes, max_depth);
  if (!parsed) return fail(ProtocolError(Malformed{parsed.error().message()}));
  return std::move(parsed.value());
}

// A Reply whose output is `output`, or none when it is null.
Reply reply_with(Value output) {
  if (output.is_null()) return Reply{};
  return Reply{std::move(output)};
}

// The frame that an object fits, trying the Hold shape first. `bytes` is the object's
// text, consulted only when a repeated "hold" or "output" would change the answer.
std::optional<AppFrame> match_object(Object& object, std::string_view bytes) {
  const Value* hold = object.find("hold");
  Value* output = object.find("output");
  const bool hold_may_fit = hold != nullptr && hold->is_bool();
  const bool reply_may_fit = object.empty() || (object.size() == 1 && output != nullptr);
  if (!hold_may_fit && !reply_may_fit) return std::nullopt;
  if (object.empty()) return Reply{};

  const CompactScan scan = scan_compact(bytes, FRAME_SCAN);
  if (hold_may_fit && !scan.watched[0].repeated) return Hold{hold->as_bool()};
  if (reply_may_fit && !scan.watched[1].repeated) return reply_with(std::move(*output));
  return std::nullopt;
}

}  // namespace

std::string encode_relay_head(const RelayRequest& request) {
  std::size_t estimate = ENVELOPE_BYTES + request.app.size() + 11 * request.ppids.size();
  for (const std::string& name : request.parent_names) estimate += name.size() + 3;
  for (const auto& [key, value] : request.env) estimate += key.size() + value.size() + 6;

  std::string out;
  out.reserve(estimate);
  out.append("{\"v\":");
  append_uint(request.v, out);
  out.append(",\"app\":");
  write_string(request.app, out);
  out.append(",\"ppids\":[");
  for (std::size_t i = 0; i < request.ppids.size(); ++i) {
    if (i != 0) out.push_back(',');
    append_uint(request.ppids[i], out);
  }
  out.append("],\"parent_names\":[");
  for (std::size_t i = 0; i < request.parent_names.size(); ++i) {
    if (i != 0) out.push_back(',');
    write_string(request.parent_names[i], out);
  }
  out.append("],\"env\":{");
  bool first = true;
  for (const auto& [key, value] : request.env) {  // std::map: ascending byte order
    if (!first) out.push_back(',');
    first = false;
    write_string(key, out);
    out.push_back(':');
    write_string(value, out);
  }
  out.append("},\"hook\":");
  return out;
}

std::string encode(const RelayRequest& request) {
  std::string out = encode_relay_head(request);
  write_compact(request.hook, out);
  out.append(RELAY_TAIL);
  return out;
}

std::string encode(const CtlRequest& request) {
  std::string out;
  out.reserve(ENVELOPE_BYTES + request.ctl.size());
  out.append("{\"v\":");
  append_uint(request.v, out);
  out.append(",\"ctl\":");
  write_string(request.ctl, out);
  out.append(",\"args\":");
  write_compact(request.args, out);
  out.append("}\n");
  return out;
}

std::string encode(const Value& value) {
  std::string out;
  write_compact(value, out);
  out.push_back('\n');
  return out;
}

Result<AppFrame, ProtocolError> decode_app_frame(std::string_view bytes) {
  auto read = read_frame(bytes);
  if (!read) return fail(std::move(read.error()));
  Value& value = read.value();
  std::optional<AppFrame> frame;
  if (value.is_object()) {
    frame = match_object(value.as_object(), bytes);
  } else if (value.is_array() && value.as_array().size() == 1) {
    frame = reply_with(std::move(value.as_array().front()));
  }
  if (!frame) {
    return fail(ProtocolError(Malformed{"the frame matches neither the hold nor the reply shape"}));
  }
  return std::move(*frame);
}

Result<Value, ProtocolError> decode_value(std::string_view bytes) { return read_frame(bytes); }

Result<Value, ProtocolError> decode_request(std::string_view bytes) {
  return read_frame(bytes, MAX_REQUEST_DEPTH);
}

}  // namespace velmar_protocol
