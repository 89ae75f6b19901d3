// The byte rules of JSON text, for every walker of it: the JSON reader, the compact-text
// scan and write, the frame decoder and the standard input's completeness scanner. Each
// test exists once, here, byte by byte and eight bytes at a time.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace velmar_protocol::json_bytes {

// Space, tab, line feed and carriage return: the only bytes allowed between tokens.
inline bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// A byte that ends a plain run inside a string: '"', '\\', a control character or a
// non-ASCII byte. The reader and the scan stop at each, to check it.
inline bool is_string_stop(unsigned char c) {
  return c == '"' || c == '\\' || c < 0x20 || c >= 0x80;
}

// --- Eight bytes at a time ------------------------------------------------------------
//
// A word holds consecutive bytes of text, the first one in the lowest byte. The masks
// below mark (bit 7 of the byte) the bytes that pass a test. Borrows between bytes only
// start at a marked byte, so the lowest mark is exact; later ones may be spurious.

constexpr std::uint64_t ONES = 0x0101010101010101;
constexpr std::uint64_t HIGHS = 0x8080808080808080;

// Eight bytes with the first one in the lowest byte, whatever the machine's byte order.
inline std::uint64_t load8(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  return w;
}

// The bytes equal to c. Word is std::uint64_t or std::uint32_t.
template <class Word>
inline Word equal_bytes(Word w, unsigned char c) {
  constexpr Word ones = static_cast<Word>(ONES);
  constexpr Word highs = static_cast<Word>(HIGHS);
  const Word x = w ^ (ones * c);
  return (x - ones) & ~x & highs;
}

// The bytes that end a string or start an escape: '"' and '\\'.
template <class Word>
inline Word quote_or_backslash(Word w) {
  return equal_bytes(w, '"') | equal_bytes(w, '\\');
}

// The bytes the compact form escapes: '"', '\\' and control characters.
template <class Word>
inline Word escape_mask(Word w) {
  constexpr Word ones = static_cast<Word>(ONES);
  constexpr Word highs = static_cast<Word>(HIGHS);
  return (((w - ones * 0x20) & ~w) & highs) | quote_or_backslash(w);
}

// The bytes for which is_string_stop() holds. Non-ASCII bytes are marked anyway, which
// spares the test that the other masks need to keep them out.
inline std::uint64_t string_stops(std::uint64_t w) {
  const std::uint64_t quote = w ^ (ONES * '"');
  const std::uint64_t backslash = w ^ (ONES * '\\');
  return ((w - ONES * 0x20) | (quote - ONES) | (backslash - ONES) | w) & HIGHS;
}

// The byte the lowest mark of a non-zero mask stands for, from the word's first byte.
inline int first_marked(std::uint64_t mask) { return std::countr_zero(mask) >> 3; }

// The first byte in [p, end) that ends a plain run, or end.
inline const char* next_string_stop(const char* p, const char* end) {
  // Most strings are short: the first block decides them.
  if (end - p >= 8) {
    const std::uint64_t first = string_stops(load8(p));
    if (first != 0) return p + first_marked(first);
    p += 8;
  }
  while (end - p >= 16) {
    const std::uint64_t a = string_stops(load8(p));
    const std::uint64_t b = string_stops(load8(p + 8));
    if ((a | b) != 0) return a != 0 ? p + first_marked(a) : p + 8 + first_marked(b);
    p += 16;
  }
  if (end - p >= 8) {
    const std::uint64_t a = string_stops(load8(p));
    if (a != 0) return p + first_marked(a);
    p += 8;
  }
  while (p != end && !is_string_stop(static_cast<unsigned char>(*p))) ++p;
  return p;
}

// The first '"' or '\\' in [p, end), or end.
inline const char* next_quote_or_backslash(const char* p, const char* end) {
  while (end - p >= 8) {
    const std::uint64_t m = quote_or_backslash(load8(p));
    if (m != 0) return p + first_marked(m);
    p += 8;
  }
  while (p != end && *p != '"' && *p != '\\') ++p;
  return p;
}

}  // namespace velmar_protocol::json_bytes
