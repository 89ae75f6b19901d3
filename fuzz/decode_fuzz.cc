// Fuzz target: decoding an application frame and a plain value from received bytes.
//
// decode_value agrees with the JSON reader; decode_app_frame succeeds exactly on a value
// of one of the two frame shapes (with "hold" or "output" not repeated in the text) and
// gives what that shape says; the compact form of any value (where no member name can
// repeat) decodes to the frame its shape promises; and a frame decodes the same with or
// without its line feed.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "require.h"
#include "velmar_protocol/json.h"
#include "velmar_protocol/messages.h"

namespace {

using velmar_protocol::AppFrame;
using velmar_protocol::Hold;
using velmar_protocol::Reply;
using velmar_protocol::Value;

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

// How often the top level of an accepted object text names `name`, escapes decoded. The
// reader folds repeated names into one member, so only the text can tell.
std::size_t top_level_count(std::string_view text, std::string_view name) {
  std::size_t count = 0;
  std::size_t depth = 0;
  std::size_t key_start = 0;
  bool in_string = false;
  bool escaped = false;
  bool expect_key = false;  // at depth 1, the next string is a member name
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
        if (key_start != std::string_view::npos) {
          auto key = velmar_protocol::parse(text.substr(key_start, i + 1 - key_start));
          if (key && key.value().is_string() && key.value().as_string() == name) ++count;
        }
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        key_start = depth == 1 && expect_key ? i : std::string_view::npos;
        expect_key = false;
        break;
      case '{':
      case '[':
        ++depth;
        expect_key = depth == 1 && c == '{';
        break;
      case '}':
      case ']': --depth; break;
      case ',': expect_key = depth == 1; break;
      default: break;
    }
  }
  return count;
}

// What the shapes make of the value read from `text`, where a repeated "hold" spoils the
// Hold shape and a repeated "output" the Reply shape; nothing when neither fits.
std::optional<AppFrame> expected_frame(const Value& v, std::string_view text) {
  if (hold_shape(v) && top_level_count(text, "hold") == 1) {
    return Hold{v.find("hold")->as_bool()};
  }
  if (!reply_shape(v)) return std::nullopt;
  if (v.is_array()) {
    const Value& element = v.as_array()[0];
    return element.is_null() ? Reply{} : Reply{element};
  }
  const Value* output = v.find("output");
  if (output == nullptr) return Reply{};
  if (top_level_count(text, "output") != 1) return std::nullopt;
  return output->is_null() ? Reply{} : Reply{*output};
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
  // The same, with repeated names counted from the text.
  const std::optional<AppFrame> want = expected_frame(value.value(), bytes);
  require(frame.has_value() == want.has_value(), "frame decoded against the shapes");
  if (frame && !(value.value().is_array() && value.value().as_array()[0].is_null())) {
    require(frame.value() == *want, "frame differs from the one its shape gives");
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
