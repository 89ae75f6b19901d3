// The lexical pieces every JSON walker shares, the reader (value path) and the compact-text
// scan and write (text path): UTF-8 checks, escapes, faults and the walk through a string
// already checked. Numbers are in json_number.h; the byte tests all of them rest on are in
// json_bytes.h.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "velmar_protocol/json_bytes.h"

namespace velmar_protocol::internal {

using namespace ::velmar_protocol::json_bytes;

// The first byte at or after p that is not JSON whitespace (space, tab, line feed, carriage
// return), or end. Compact text has none: one test for that case.
inline const char* skip_space(const char* p, const char* end) {
  if (p != end && static_cast<unsigned char>(*p) > ' ') return p;
  while (p != end && is_space(*p)) ++p;
  return p;
}

inline bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Checks the multi-byte UTF-8 sequence at p (whose first byte is not ASCII) and returns
// the byte after it, or nullptr when it is malformed: a stray continuation byte, an
// overlong form, a surrogate, a code point above U+10FFFF or a truncated sequence.
inline const char* skip_utf8_sequence(const char* p, const char* end) {
  const auto lead = static_cast<unsigned char>(p[0]);
  const std::ptrdiff_t left = end - p;
  if (lead < 0xC2) return nullptr;
  if (lead < 0xE0) {
    if (left < 2 || !is_continuation(p[1])) return nullptr;
    return p + 2;
  }
  if (lead < 0xF0) {
    if (left < 3 || !is_continuation(p[2])) return nullptr;
    const auto second = static_cast<unsigned char>(p[1]);
    const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
    if (second < low || second > high) return nullptr;
    return p + 3;
  }
  if (lead < 0xF5) {
    if (left < 4 || !is_continuation(p[2]) || !is_continuation(p[3])) return nullptr;
    const auto second = static_cast<unsigned char>(p[1]);
    const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
    if (second < low || second > high) return nullptr;
    return p + 4;
  }
  return nullptr;
}

// Whether [p, end) is a well-formed multi-byte sequence cut short by end.
inline bool is_cut_utf8_sequence(const char* p, const char* end) {
  const std::ptrdiff_t left = end - p;
  if (left >= 4) return false;
  // Complete it with continuation bytes; one of the two second bytes suits every lead.
  for (const char second : {'\x80', '\xA0'}) {
    char whole[4] = {'\x80', second, '\x80', '\x80'};
    std::memcpy(whole, p, static_cast<std::size_t>(left));
    const char* next = skip_utf8_sequence(whole, whole + 4);
    if (next != nullptr && next - whole > left) return true;
  }
  return false;
}

// The bytes of a block that a backslash escapes, from its mask of backslashes: those after an
// odd run of them. `carry` is 1 when the block's first byte is escaped (by a run that ends
// just before it) and is set to the same for the next block.
inline unsigned escaped_bytes(unsigned backslashes, unsigned& carry) {
  constexpr std::uint32_t EVEN = 0x55555555;
  // A backslash that is escaped starts nothing.
  const std::uint32_t starts = backslashes & ~carry;
  const std::uint32_t follows = (starts << 1) | carry;
  // The runs that begin on an odd bit, pushed by the addition past their last backslash.
  const std::uint32_t odd_starts = starts & ~EVEN & ~follows;
  const std::uint32_t runs_ended = odd_starts + starts;
  const std::uint32_t escaped = (EVEN ^ (runs_ended << 1)) & follows;
  carry = (escaped >> BLOCK) & 1;
  return escaped & 0xFFFF;
}

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The first byte at or after p that is not a digit, or end: eight bytes at a time, as most
// numbers run to more digits than a loop's end is cheap to mispredict.
inline const char* skip_digits(const char* p, const char* end) {
  while (end - p >= 8) {
    const std::uint64_t stops = non_digits(load8(p));
    if (stops != 0) return p + (std::countr_zero(stops) >> 3);
    p += 8;
  }
  while (p != end && is_digit(*p)) ++p;
  return p;
}

inline int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  const char lower = static_cast<char>(c | 0x20);
  if (lower >= 'a' && lower <= 'f') return lower - 'a' + 10;
  return -1;
}

inline char* put_utf8(std::uint32_t cp, char* out) {
  if (cp < 0x80) {
    *out++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out++ = static_cast<char>(0xC0 | (cp >> 6));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (cp >> 12));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (cp >> 18));
    *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

// A reading fault: a description from the reader's fixed list and where it was found.
struct Fault {
  const char* description = "";
  const char* at = nullptr;
  bool at_end = false;  // the input ended early; `at` is then its end
};

// Records a fault at the byte at `at` (or at the end) and returns nullptr, for the caller
// to pass on.
inline const char* fault_at(Fault& fault, const char* description, const char* at) {
  fault = Fault{description, at, false};
  return nullptr;
}
inline const char* fault_at_end(Fault& fault, const char* description, const char* end) {
  fault = Fault{description, end, true};
  return nullptr;
}

// Reads four hex digits after "\\u" at p. Returns the code unit, or -1 after a fault.
inline std::int32_t read_hex4(const char* p, const char* end, Fault& fault) {
  std::int32_t unit = 0;
  for (int i = 2; i < 6; ++i) {
    if (p + i == end) {
      fault_at_end(fault, "EOF while parsing a string", end);
      return -1;
    }
    const int d = hex_digit(p[i]);
    if (d < 0) {
      fault_at(fault, "invalid escape", p + i);
      return -1;
    }
    unit = unit * 16 + d;
  }
  return unit;
}

// Decodes the "\\u" escape at p, with the trailing surrogate's escape that must follow a
// leading one, into o. Returns the byte after it, or nullptr after a fault.
inline const char* decode_unicode_escape(const char* p, const char* end, char*& o, Fault& fault) {
  const std::int32_t unit = read_hex4(p, end, fault);
  if (unit < 0) return nullptr;
  p += 6;
  std::uint32_t cp = static_cast<std::uint32_t>(unit);
  if (cp >= 0xDC00 && cp <= 0xDFFF) return fault_at(fault, "invalid unicode code point", p - 1);
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    // A leading surrogate must be followed by an escaped trailing one.
    if (p == end) return fault_at_end(fault, "EOF while parsing a string", end);
    if (p[0] != '\\') return fault_at(fault, "lone leading surrogate in hex escape", p);
    if (p + 1 == end) return fault_at_end(fault, "EOF while parsing a string", end);
    if (p[1] != 'u') return fault_at(fault, "unexpected end of hex escape", p + 1);
    const std::int32_t low = read_hex4(p, end, fault);
    if (low < 0) return nullptr;
    if (low < 0xDC00 || low > 0xDFFF) {
      return fault_at(fault, "lone leading surrogate in hex escape", p + 5);
    }
    cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00);
    p += 6;
  }
  o = put_utf8(cp, o);
  return p;
}

// Whether "\\c" is an escape that the compact form writes again as it stands: it decodes to
// one byte that the compact form escapes the same way ('"', '\\' and the five control
// characters with a letter of their own).
constexpr std::array<bool, 256> make_kept_escapes() {
  std::array<bool, 256> t{};
  for (const char c : {'"', '\\', 'b', 'f', 'n', 'r', 't'}) t[static_cast<unsigned char>(c)] = true;
  return t;
}
inline constexpr std::array<bool, 256> KEPT_ESCAPES = make_kept_escapes();
inline bool is_kept_escape(char c) { return KEPT_ESCAPES[static_cast<unsigned char>(c)]; }

// Decodes the escape at p (a backslash) into o (at most four bytes). Returns the byte
// after it, or nullptr after a fault. `end` lies after the closing quote or at the end of
// the input.
inline const char* decode_escape(const char* p, const char* end, char*& o, Fault& fault) {
  if (p + 1 == end) return fault_at_end(fault, "EOF while parsing a string", end);
  char c;
  switch (p[1]) {
    case '"': c = '"'; break;
    case '\\': c = '\\'; break;
    case '/': c = '/'; break;
    case 'b': c = '\b'; break;
    case 'f': c = '\f'; break;
    case 'n': c = '\n'; break;
    case 'r': c = '\r'; break;
    case 't': c = '\t'; break;
    case 'u': return decode_unicode_escape(p, end, o, fault);
    default: return fault_at(fault, "invalid escape", p + 1);
  }
  *o++ = c;
  return p + 2;
}

// Walks a string that has already been checked, from p just after its opening quote:
// run(data, size) for each plain run and decoded(data, size) for each escape once decoded
// (at most four bytes). Either returns false to stop the walk. Returns the byte after the
// closing quote, or nullptr when stopped. `end` bounds the text the string lies in.
template <class Run, class Decoded>
inline const char* walk_checked_string(const char* p, const char* end, const Run& run,
                                       const Decoded& decoded) {
  Fault ignored;
  for (;;) {
    const char* const q = next_quote_or_backslash(p, end);
    if (!run(p, static_cast<std::size_t>(q - p))) return nullptr;
    if (*q == '"') return q + 1;
    char tmp[4];
    char* t = tmp;
    p = decode_escape(q, end, t, ignored);
    if (!decoded(tmp, static_cast<std::size_t>(t - tmp))) return nullptr;
  }
}

}  // namespace velmar_protocol::internal
