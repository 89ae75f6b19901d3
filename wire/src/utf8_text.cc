// Replacing the bytes that are not UTF-8.
#include "utf8_text.h"

#include "velmar_protocol/json_lexical.h"

namespace wire {
namespace {

using velmar_protocol::Array;
using velmar_protocol::Member;
using velmar_protocol::Object;
using velmar_protocol::Value;

// bytes, each bad byte handed to `bad` to write in its place.
template <typename Bad>
std::string mend(std::string_view bytes, Bad bad) {
  // The reserved size is only a start: a replaced byte takes three bytes in one caller and four in
  // the other.
  std::string out;
  out.reserve(bytes.size());
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  while (p != end) {
    if (static_cast<unsigned char>(*p) < 0x80) {
      out += *p++;
      continue;
    }
    const char* next = velmar_protocol::internal::skip_utf8_sequence(p, end);
    // Only one byte is given up, and reading resumes at the next one, so a good sequence right
    // after a bad byte is kept. The bytes 41 FF 42 come out as A, one replacement, B.
    if (next == nullptr) {
      bad(static_cast<unsigned char>(*p++), out);
    } else {
      out.append(p, next);
      p = next;
    }
  }
  return out;
}

// value with every string made UTF-8 (bad bytes replaced); `replaced` is set when one was.
Value mended(const Value& value, bool& replaced) {
  if (value.is_string()) return replace_bad_utf8(value.as_string(), replaced);
  if (value.is_array()) {
    Array out;
    for (const Value& element : value.as_array()) out.push_back(mended(element, replaced));
    return out;
  }
  if (value.is_object()) {
    Object out;
    for (const Member& member : value.as_object()) {
      out.set(replace_bad_utf8(member.key, replaced), mended(member.value, replaced));
    }
    return out;
  }
  return value;
}

}  // namespace

// `replaced` is set but never cleared, so one flag can gather the outcome of many calls; the
// caller starts it at false.
std::string replace_bad_utf8(std::string_view bytes, bool& replaced) {
  return mend(bytes, [&](unsigned char, std::string& out) {
    replaced = true;
    out += "\xEF\xBF\xBD";
  });
}

// Hex digits are lower case: the byte 0xE9, when malformed, becomes \xe9.
std::string escape_bad_utf8(std::string_view bytes) {
  return mend(bytes, [](unsigned char byte, std::string& out) {
    constexpr char HEX[] = "0123456789abcdef";
    out += "\\x";
    out += HEX[byte >> 4];
    out += HEX[byte & 15];
  });
}

Value utf8_members(Object line) {
  Object out;
  Array changed;
  for (const Member& member : line) {
    // A fresh flag for each member ties a replacement at any depth to its top-level name. Those
    // names are copied as they stand; only the values are mended.
    bool replaced = false;
    out.set(member.key, mended(member.value, replaced));
    if (replaced) changed.push_back(member.key);
  }
  if (!changed.empty()) out.set("not_utf8", std::move(changed));
  return out;
}

}  // namespace wire
