// Character-level pieces of JSON writing shared by the value writer and the compact-text
// write: the escape table and string escaping, integer and double formatting.
#pragma once

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "velmar_protocol/json_lexical.h"

namespace velmar_protocol::internal {

// 0: written as is; 'u': written as \u00XX; any other: the letter after the backslash.
constexpr std::array<char, 256> make_escape_table() {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}
constexpr std::array<char, 256> ESCAPE = make_escape_table();

// The longest escape, \u00XX, in bytes.
constexpr std::size_t MAX_ESCAPE_BYTES = 6;
inline char* put_escape(unsigned char c, char* o) {
  static constexpr char HEX[] = "0123456789abcdef";
  const char e = ESCAPE[c];
  *o++ = '\\';
  if (e != 'u') {
    *o++ = e;
    return o;
  }
  *o++ = 'u';
  *o++ = '0';
  *o++ = '0';
  *o++ = HEX[c >> 4];
  *o++ = HEX[c & 0xF];
  return o;
}

// Strings up to this long (most keys and many values) take a path of their own.
constexpr std::size_t SHORT_STRING_BYTES = 16;

// Room for a short string with its quotes, whatever it holds.
constexpr std::size_t SHORT_STRING_ROOM = MAX_ESCAPE_BYTES * SHORT_STRING_BYTES + 2;

// Writes a string of at most SHORT_STRING_BYTES, quotes included, at o (which has
// SHORT_STRING_ROOM bytes) and returns the end. One that needs no escape is checked and
// copied as two words that overlap when it is shorter than both together.
// Copies the size bytes at src (sizeof(Word) <= size <= 2 * sizeof(Word)) to o as a first
// and a last word, which overlap when size is short of two words; false, with nothing
// written, when any of them needs an escape.
template <class Word>
inline bool copy_plain(const char* src, std::size_t size, char* o) {
  Word head;
  Word tail;
  std::memcpy(&head, src, sizeof head);
  std::memcpy(&tail, src + size - sizeof tail, sizeof tail);
  if ((escape_mask(head) | escape_mask(tail)) != 0) return false;
  std::memcpy(o, &head, sizeof head);
  std::memcpy(o + size - sizeof tail, &tail, sizeof tail);
  return true;
}

inline char* write_short_string(const char* src, std::size_t size, char* o) {
  *o++ = '"';
  const bool plain = size >= 8   ? copy_plain<std::uint64_t>(src, size, o)
                     : size >= 4 ? copy_plain<std::uint32_t>(src, size, o)
                                 : false;
  if (plain) {
    o += size;
  } else {
    for (std::size_t i = 0; i < size; ++i) {
      const auto c = static_cast<unsigned char>(src[i]);
      if (ESCAPE[c] == 0) {
        *o++ = static_cast<char>(c);
      } else {
        o = put_escape(c, o);
      }
    }
  }
  *o++ = '"';
  return o;
}

// Room for any integer or double this writer formats. Digits are moved with copies of a
// fixed DIGIT_COPY_BYTES, which compile to a few moves where a copy of the exact length
// would be a call; the bytes copied beyond the digits land in this room and are
// overwritten or cut off.
constexpr std::size_t NUMBER_BYTES = 64;
constexpr std::size_t DIGIT_COPY_BYTES = 24;
// Digits of a double, with room for a fixed-size copy from any position among them.
constexpr std::size_t DIGIT_BUFFER_BYTES = 48;

// Positional layout for decimal exponents in this range, scientific outside it.
constexpr int MIN_POSITIONAL_EXPONENT = -5;
constexpr int MAX_POSITIONAL_EXPONENT = 15;

// Lays out the n significant digits (n <= 17) of a number whose first digit has the
// decimal exponent `exponent`, at o, and returns the end.
inline char* lay_out(const char* digits, int n, int exponent, char* o) {
  if (exponent < MIN_POSITIONAL_EXPONENT || exponent > MAX_POSITIONAL_EXPONENT) {
    *o++ = digits[0];
    if (n > 1) {
      *o++ = '.';
      std::memcpy(o, digits + 1, DIGIT_COPY_BYTES);
      o += n - 1;
    }
    *o++ = 'e';
    *o++ = exponent < 0 ? '-' : '+';
    return std::to_chars(o, o + 4, exponent < 0 ? -exponent : exponent).ptr;
  }
  if (exponent < 0) {  // 0.000ddd
    *o++ = '0';
    *o++ = '.';
    std::memset(o, '0', 8);
    o += -exponent - 1;
    std::memcpy(o, digits, DIGIT_COPY_BYTES);
    return o + n;
  }
  const int whole = exponent + 1;
  std::memcpy(o, digits, DIGIT_COPY_BYTES);
  if (n <= whole) {  // ddd000.0
    std::memset(o + n, '0', 16);
    o += whole;
    *o++ = '.';
    *o++ = '0';
    return o;
  }
  o += whole;  // ddd.ddd
  *o++ = '.';
  std::memcpy(o, digits + whole, DIGIT_COPY_BYTES);
  return o + (n - whole);
}

// Writes d (finite, not zero) at o and returns the end: the shortest digits that read
// back as d, laid out positional or scientific by the exponent of the first digit.
inline char* format_double(double d, char* o) {
  // "[-]D[.DDD]e(+|-)XX"
  char sci[32];
  const auto r = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
  const char* p = sci;
  const char* end = r.ptr;
  if (*p == '-') {
    *o++ = '-';
    ++p;
  }
  char digits[DIGIT_BUFFER_BYTES];
  int n = 0;
  while (p < end && *p != 'e') {
    if (*p != '.') digits[n++] = *p;
    ++p;
  }
  ++p;  // 'e'
  const bool negative_exponent = *p == '-';
  ++p;
  int magnitude = 0;
  while (p < end) magnitude = magnitude * 10 + (*p++ - '0');
  return lay_out(digits, n, negative_exponent ? -magnitude : magnitude, o);
}

// Doubles with few decimals (0.5, 12.75, 0.0421) are common in events and are written
// without the general algorithm. Their shortest digits are those of m, the integer nearest
// to a·10^k for the smallest k at which m·10^-k reads back as a. While a·10^k < 2^50:
// - a double's neighbours are less than 10^-k/4 away, so at most one k-decimal string
//   reads back as a, and the general algorithm, which picks the shortest, picks it;
// - the product a·10^k is computed within 1/8 of its exact value, and a k-decimal string
//   that reads back as a lies within 1/8 of that, so rounding the product finds m;
// - m and 10^k are exact doubles, so m / 10^k is correctly rounded just as reading the
//   decimal string is, and comparing it with a tells whether the string reads back as a.
constexpr double FAST_LIMIT = 0x1p50;
constexpr int MAX_FAST_DECIMALS = 7;
constexpr double POWERS_OF_TEN[MAX_FAST_DECIMALS + 1] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7};

// Writes a (positive, finite) at o and returns the end, or returns nullptr when a has
// more than MAX_FAST_DECIMALS decimals or is too large for this path.
inline char* format_short_double(double a, char* o) {
  if (!(a < FAST_LIMIT)) return nullptr;
  for (int k = 0; k <= MAX_FAST_DECIMALS; ++k) {
    const double scaled = a * POWERS_OF_TEN[k];
    if (!(scaled < FAST_LIMIT)) return nullptr;
    const auto m = static_cast<std::uint64_t>(scaled + 0.5);  // exact below 2^50
    if (static_cast<double>(m) / POWERS_OF_TEN[k] != a) continue;
    char digits[DIGIT_BUFFER_BYTES];
    const int n = static_cast<int>(std::to_chars(digits, digits + sizeof digits, m).ptr - digits);
    return lay_out(digits, n, n - 1 - k, o);
  }
  return nullptr;
}

// Writes d at o (which has NUMBER_BYTES of room) as the compact form writes a double, and
// returns the end: shortest round-trip digits, "0.0" / "-0.0" for zeros, null when it is
// not finite.
inline char* write_double(double d, char* o) {
  if (!std::isfinite(d)) {
    std::memcpy(o, "null", 4);
    return o + 4;
  }
  if (d == 0) {
    if (std::signbit(d)) {
      std::memcpy(o, "-0.0", 4);
      return o + 4;
    }
    std::memcpy(o, "0.0", 3);
    return o + 3;
  }
  char* end = nullptr;
  if (d > 0) {
    end = format_short_double(d, o);
  } else {
    *o = '-';
    end = format_short_double(-d, o + 1);
  }
  return end != nullptr ? end : format_double(d, o);
}

}  // namespace velmar_protocol::internal
