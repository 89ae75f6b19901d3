// Character-level pieces of JSON writing shared by the value writer and the compact-text
// write: the escape table and string escaping. Numbers are written by json_number.h.
#pragma once

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "velmar_protocol/json_lexical.h"
#include "velmar_protocol/json_number.h"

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

}  // namespace velmar_protocol::internal
