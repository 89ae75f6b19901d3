// Fuzz target: decoding an application frame and a plain value from received bytes.
//
// decode_value agrees with the JSON reader; decode_app_frame only succeeds on a value of
// one of the two frame shapes and gives what that shape says; the compact form of any
// value (where no member name can repeat) decodes to the frame its shape promises; and a
// frame decodes the same with or without its line feed.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "velmar_protocol/json.h"
#include "velmar_protocol/messages.h"

namespace {

using velmar_protocol::AppFrame;
using velmar_protocol::Hold;
using velmar_protocol::Reply;
using velmar_protocol::Value;

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "property failed: %s\n", what);
  std::abort();
}

bool hold_shape(const Value& v) {
  if (!v.is_object()) return false;
  const Value* hold = v.find("hold");
  return hold != nullptr && hold->is_bool();
}

bool reply_shape(const Value& v) {
  if (v.is_array()) return v.as_array().size() == 1;
  if (!v.is_object()) return false;
  const auto& o = v.as_object();
  return o.empty() || (o.size() == 1 && o.contains("output"));
}

// Whether `frame` is what the shapes make of `v`. A one-element array holding null may
// give a Reply without output or one whose output is null.
bool frame_matches(const Value& v, const AppFrame& frame) {
  if (hold_shape(v)) {
    const Hold* h = std::get_if<Hold>(&frame);
    return h != nullptr && h->hold == v.find("hold")->as_bool();
  }
  const Reply* r = std::get_if<Reply>(&frame);
  if (r == nullptr || !reply_shape(v)) return false;
  if (v.is_array()) {
    const Value& element = v.as_array()[0];
    if (element.is_null()) return !r->output || r->output->is_null();
    return r->output && *r->output == element;
  }
  const Value* output = v.find("output");
  if (output == nullptr || output->is_null()) return !r->output;
  return r->output && *r->output == *output;
}

bool same_outcome(const velmar_protocol::Result<AppFrame, velmar_protocol::ProtocolError>& a,
                  const velmar_protocol::Result<AppFrame, velmar_protocol::ProtocolError>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a.has_value() || a.value() == b.value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto value = velmar_protocol::decode_value(bytes);
  const auto frame = velmar_protocol::decode_app_frame(bytes);
  const auto parsed = velmar_protocol::parse(bytes);

  require(value.has_value() == parsed.has_value(), "decode_value and parse disagree");
  if (!value) {
    require(std::holds_alternative<velmar_protocol::Malformed>(value.error()),
            "a small input fails other than Malformed");
    require(!frame.has_value(), "a frame decoded from bytes that are no value");
    require(std::holds_alternative<velmar_protocol::Malformed>(frame.error()),
            "a small frame fails other than Malformed");
    return 0;
  }
  require(value.value() == parsed.value(), "decode_value gives another value than parse");
  if (frame) {
    require(frame_matches(value.value(), frame.value()), "frame does not match its shape");
  } else {
    require(std::holds_alternative<velmar_protocol::Malformed>(frame.error()),
            "a small frame fails other than Malformed");
  }

  // The compact form has no repeated member name, so the shape alone decides.
  const std::string canonical = velmar_protocol::to_compact(value.value());
  const auto canonical_frame = velmar_protocol::decode_app_frame(canonical);
  const bool fits = hold_shape(value.value()) || reply_shape(value.value());
  require(canonical_frame.has_value() == fits, "shape and decoding disagree");
  if (canonical_frame) {
    require(frame_matches(value.value(), canonical_frame.value()),
            "canonical frame does not match its shape");
  }
  if (frame) require(same_outcome(frame, canonical_frame), "raw and canonical frames differ");

  if (bytes.empty() || bytes.back() != '\n') {
    const std::string with_lf = std::string(bytes) + "\n";
    require(same_outcome(frame, velmar_protocol::decode_app_frame(with_lf)),
            "the line feed changes the frame");
  }
  return 0;
}
