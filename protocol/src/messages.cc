// Encoding and decoding of the messages on the socket.
#include "velmar_protocol/messages.h"

#include <charconv>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velmar_protocol {
namespace {

void append_uint(std::uint64_t n, std::string& out) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

// Room for the fixed member names, separators and the line feed of either request.
constexpr std::size_t ENVELOPE_BYTES = 96;

// --- Top-level member names of a frame, read from its bytes -------------------------
//
// The reader folds a repeated member name into one member, but a frame shape must not
// fit when "hold" or "output" appears twice. These helpers walk the top level of a text
// that the reader has already accepted, so they need not check its grammar again.

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_space(std::string_view text, std::size_t i) {
  while (i < text.size() && is_space(text[i])) ++i;
  return i;
}

// `i` is at an opening quote; returns the offset just past the closing one.
std::size_t skip_string(std::string_view text, std::size_t i) {
  const char* data = text.data();
  ++i;
  for (;;) {
    const void* q = std::memchr(data + i, '"', text.size() - i);
    if (q == nullptr) return text.size();
    const std::size_t quote = static_cast<std::size_t>(static_cast<const char*>(q) - data);
    std::size_t backslashes = 0;
    while (quote - backslashes > i && data[quote - backslashes - 1] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return quote + 1;
    i = quote + 1;
  }
}

// `i` is at the first byte of a value; returns the offset just past the value.
std::size_t skip_value(std::string_view text, std::size_t i) {
  const char c = text[i];
  if (c == '"') return skip_string(text, i);
  if (c != '{' && c != '[') {
    while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']' &&
           !is_space(text[i])) {
      ++i;
    }
    return i;
  }
  std::size_t depth = 0;
  while (i < text.size()) {
    switch (text[i]) {
      case '"':
        i = skip_string(text, i);
        continue;
      case '{':
      case '[':
        ++depth;
        break;
      case '}':
      case ']':
        if (--depth == 0) return i + 1;
        break;
      default:
        break;
    }
    ++i;
  }
  return i;
}

struct NameCounts {
  std::size_t hold = 0;
  std::size_t output = 0;
};

// Counts `raw` (a quoted key, quotes included) if it names "hold" or "output". Keys with
// escapes are decoded by the reader; they are rare.
void count_key(std::string_view raw, NameCounts& counts) {
  std::string decoded;
  std::string_view name = raw.substr(1, raw.size() - 2);
  if (name.find('\\') != std::string_view::npos) {
    auto read = parse(raw);
    if (!read || !read.value().is_string()) return;
    decoded = std::move(read.value().as_string());
    name = decoded;
  }
  if (name == "hold") ++counts.hold;
  if (name == "output") ++counts.output;
}

// Counts the top-level members named "hold" and "output" of an accepted object text.
NameCounts count_top_level_names(std::string_view text) {
  NameCounts counts;
  std::size_t i = skip_space(text, 0) + 1;  // past '{'
  for (;;) {
    i = skip_space(text, i);
    if (i >= text.size() || text[i] != '"') break;  // '}'
    const std::size_t key_end = skip_string(text, i);
    count_key(text.substr(i, key_end - i), counts);
    i = skip_space(text, key_end) + 1;  // past ':'
    i = skip_value(text, skip_space(text, i));
    i = skip_space(text, i);
    if (i >= text.size() || text[i] != ',') break;
    ++i;
  }
  return counts;
}

Result<Value, ProtocolError> read_frame(std::string_view bytes) {
  if (bytes.size() > MAX_FRAME_BYTES) return fail(ProtocolError(FrameTooLarge{}));
  auto parsed = parse(bytes);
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

  const NameCounts counts = count_top_level_names(bytes);
  if (hold_may_fit && counts.hold == 1) return Hold{hold->as_bool()};
  if (reply_may_fit && counts.output == 1) return reply_with(std::move(*output));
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

}  // namespace velmar_protocol
