// Replacing the bytes that are not UTF-8.
#include "utf8_text.h"

#include "velmar_protocol/json_lexical.h"

namespace wire {
namespace {

// bytes, each bad byte handed to `bad` to write in its place.
template <typename Bad>
std::string mend(std::string_view bytes, Bad bad) {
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
    if (next == nullptr) {
      bad(static_cast<unsigned char>(*p++), out);
    } else {
      out.append(p, next);
      p = next;
    }
  }
  return out;
}

}  // namespace

std::string replace_bad_utf8(std::string_view bytes, bool& replaced) {
  return mend(bytes, [&](unsigned char, std::string& out) {
    replaced = true;
    out += "\xEF\xBF\xBD";
  });
}

std::string escape_bad_utf8(std::string_view bytes) {
  return mend(bytes, [](unsigned char byte, std::string& out) {
    constexpr char HEX[] = "0123456789abcdef";
    out += "\\x";
    out += HEX[byte >> 4];
    out += HEX[byte & 15];
  });
}

}  // namespace wire
