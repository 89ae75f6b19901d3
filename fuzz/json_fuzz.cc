// Fuzz target: the JSON reader, and the round trip through the compact and indented writers.
//
// For every text the reader accepts: the text is UTF-8, the value holds no non-finite
// number, no repeated member name and nothing deeper than MAX_DEPTH; its compact form is
// one line, reads back as the same value and writes back as the same bytes; its indented
// form reads back as the same value. A refused text gets a description from the fixed list.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "require.h"
#include "velmar_protocol/json.h"
#include "velmar_protocol/messages.h"

namespace {

using velmar_protocol::Value;

bool known_description(const std::string& d) {
  static const std::set<std::string, std::less<>> descriptions = {
      "EOF while parsing a list",
      "EOF while parsing an object",
      "EOF while parsing a string",
      "EOF while parsing a value",
      "expected `:`",
      "expected `,` or `]`",
      "expected `,` or `}`",
      "expected ident",
      "expected value",
      "invalid escape",
      "invalid number",
      "number out of range",
      "invalid unicode code point",
      "control character (\\u0000-\\u001F) found while parsing a string",
      "key must be a string",
      "lone leading surrogate in hex escape",
      "trailing comma",
      "trailing characters",
      "unexpected end of hex escape",
      "recursion limit exceeded",
  };
  return descriptions.count(d) == 1;
}

// Walks the value: depth within the limit, finite numbers, UTF-8 strings and keys,
// no member name twice in one object.
void check_tree(const Value& v, std::size_t depth) {
  switch (v.kind()) {
    case Value::Kind::kDouble:
      require(std::isfinite(v.as_double()), "the reader produced a non-finite number");
      break;
    case Value::Kind::kString:
      require(velmar_protocol::is_valid_utf8(v.as_string()), "string is not UTF-8");
      break;
    case Value::Kind::kArray:
      require(depth + 1 <= velmar_protocol::MAX_DEPTH, "array nested beyond MAX_DEPTH");
      for (const Value& e : v.as_array()) check_tree(e, depth + 1);
      break;
    case Value::Kind::kObject: {
      require(depth + 1 <= velmar_protocol::MAX_DEPTH, "object nested beyond MAX_DEPTH");
      std::set<std::string_view> names;
      for (const auto& m : v.as_object()) {
        require(velmar_protocol::is_valid_utf8(m.key), "member name is not UTF-8");
        require(names.insert(m.key).second, "member name repeated in one object");
        require(v.as_object().find(m.key) == &m.value, "find does not lead to the member");
        check_tree(m.value, depth + 1);
      }
      break;
    }
    default: break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = velmar_protocol::parse(text);
  if (!parsed) {
    const auto& e = parsed.error();
    require(known_description(e.description), "unknown fault description");
    require(e.line >= 1, "fault line counts from 1");
    return 0;
  }
  const Value& value = parsed.value();
  // Outside strings only ASCII tokens and whitespace are accepted.
  require(velmar_protocol::is_valid_utf8(text), "accepted text is not UTF-8");
  check_tree(value, 0);

  const std::string compact = velmar_protocol::to_compact(value);
  require(!compact.empty(), "compact form is empty");
  require(compact.find('\n') == std::string::npos, "compact form holds a line feed");
  require(velmar_protocol::is_valid_utf8(compact), "compact form is not UTF-8");
  auto again = velmar_protocol::parse(compact);
  require(again.has_value(), "compact form does not read back");
  require(again.value() == value, "compact form reads back as another value");
  require(velmar_protocol::to_compact(again.value()) == compact, "second write differs");
  require(velmar_protocol::encode(value) == compact + "\n", "encode is not compact + LF");

  std::string indented;
  velmar_protocol::write_indented(value, indented);
  auto from_indented = velmar_protocol::parse(indented);
  require(from_indented.has_value(), "indented form does not read back");
  require(from_indented.value() == value, "indented form reads back as another value");
  return 0;
}
