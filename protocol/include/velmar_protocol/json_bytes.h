// The byte rules of JSON text, for every walker of it: the JSON reader, the compact-text
// scan and write, the frame decoder and the standard input's completeness scanner. Each
// test exists once, here: byte by byte, eight bytes at a time and sixteen at a time.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__ARM_NEON)
#include <arm_neon.h>
#endif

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

// The bytes that are not ASCII digits, each marked exactly (no borrow runs between bytes).
inline std::uint64_t non_digits(std::uint64_t w) {
  constexpr std::uint64_t LOW7 = 0x7F7F7F7F7F7F7F7F;
  const std::uint64_t low = w & LOW7;  // plus 0x50 at most: no carry out of a byte
  const std::uint64_t above_nine = low + ONES * (0x80 - 0x3A);
  const std::uint64_t below_zero = ~(low + ONES * (0x80 - 0x30));
  return (w | above_nine | below_zero) & HIGHS;
}

// --- Sixteen bytes at a time -----------------------------------------------------------
//
// The block tests every walker's inner loops rest on, in the machine's vector unit where it
// has one that every processor of its kind carries (SSE2 on x86-64, NEON on arm64) and in
// 64-bit words elsewhere, or everywhere when built with VELMAR_SCALAR. The choice is made
// when compiling: nothing is looked up at run time. Each test reads 16 bytes at p and
// returns a mask of the bytes that pass it, bit i for the byte at p + i.

constexpr int BLOCK = 16;

// The position of the lowest mark of a block's mask, or BLOCK when it has none.
inline int first_in(unsigned mask) { return std::countr_zero(mask | (1u << BLOCK)); }

// The number of marks in a block's mask. Generic x86-64 has no instruction for it, and
// std::popcount would call a library routine: each byte's count is looked up instead.
constexpr std::array<std::uint8_t, 256> make_bit_counts() {
  std::array<std::uint8_t, 256> t{};
  for (unsigned i = 1; i < 256; ++i) t[i] = static_cast<std::uint8_t>((i & 1) + t[i >> 1]);
  return t;
}
inline constexpr std::array<std::uint8_t, 256> BIT_COUNTS = make_bit_counts();
inline int count_in(unsigned mask) {
#if defined(__POPCNT__) || defined(__aarch64__)
  return std::popcount(mask);
#else
  return BIT_COUNTS[mask & 0xFF] + BIT_COUNTS[(mask >> 8) & 0xFF];
#endif
}

// The kinds of byte a string's walk a block at a time tells apart, one mask each.
struct StringClasses {
  unsigned quotes;       // '"'
  unsigned backslashes;  // '\\'
  unsigned controls;     // below 0x20
  unsigned non_ascii;    // from 0x80
  unsigned kept;         // the bytes c for which "\\c" is an escape the compact form keeps:
                         // '"', '\\', 'b', 'f', 'n', 'r' and 't'
};

// UTF-8 a block at a time (utf8_faults): the bytes that break it, each judged by itself and the
// three bytes before it, which the test reads too. A byte breaks it when it is a continuation
// byte (0x80-0xBF) and no lead among those three owes one there (a lead from 0xC0 owes the
// byte after it, from 0xE0 the two after it, from 0xF0 the three after it), or when it is
// owed one and is not; when it is never allowed (0xC0, 0xC1, 0xF5-0xFF); or when it is the
// second byte of a sequence outside the range its lead allows (after 0xE0 0x80-0x9F, after
// 0xED 0xA0-0xBF, after 0xF0 0x80-0x8F, after 0xF4 0x90-0xBF). Text is well-formed UTF-8
// exactly where no byte breaks it and none is owed past its end.

// The tests on two words of eight bytes. Unlike the masks above, these mark exactly the
// bytes that pass (no borrow runs from one byte into the next), so that every mark of a
// block can be used, as the vector unit's are.
struct ScalarBlocks {
  static constexpr std::uint64_t LOW7 = 0x7F7F7F7F7F7F7F7F;
  // The zero bytes of x.
  static std::uint64_t zeros(std::uint64_t x) { return ~(((x & LOW7) + LOW7) | x) & HIGHS; }
  static std::uint64_t equal(std::uint64_t w, unsigned char c) { return zeros(w ^ (ONES * c)); }
  // Bytes below 0x20: below it, adding 0x60 to the low seven bits leaves bit 7 clear.
  static std::uint64_t controls(std::uint64_t w) {
    return ~((w & LOW7) + ONES * 0x60) & ~w & HIGHS;
  }
  // The marks (bit 7 of each byte) gathered into one bit a byte, the first byte lowest.
  static unsigned gather(std::uint64_t marks) {
    return static_cast<unsigned>(((marks >> 7) * 0x0102040810204080) >> 56);
  }
  template <class Test>
  static unsigned mask(const char* p, const Test& test) {
    return gather(test(load8(p))) | (gather(test(load8(p + 8))) << 8);
  }

  // The bytes for which is_string_stop() holds.
  static unsigned string_stops(const char* p) {
    return mask(p, [](std::uint64_t w) {
      return equal(w, '"') | equal(w, '\\') | controls(w) | (w & HIGHS);
    });
  }
  // '"' and '\\'.
  static unsigned quotes_and_backslashes(const char* p) {
    return mask(p, [](std::uint64_t w) { return equal(w, '"') | equal(w, '\\'); });
  }
  // Bytes from k on, for k from 0x80: the low seven bits plus (0x80 - the low seven bits
  // of k) reach bit 7 without a carry out of the byte.
  static std::uint64_t at_least(std::uint64_t w, unsigned char k) {
    return ((w & LOW7) + ONES * (0x80 - (k & 0x7F))) & w & HIGHS;
  }
  // The same as mask(), for a test that also takes the words one, two and three bytes earlier.
  template <class Test>
  static unsigned mask_with_previous(const char* p, const Test& test) {
    return gather(test(load8(p), load8(p - 1), load8(p - 2), load8(p - 3))) |
           (gather(test(load8(p + 8), load8(p + 7), load8(p + 6), load8(p + 5))) << 8);
  }

  static StringClasses string_classes(const char* p) {
    const unsigned quotes = mask(p, [](std::uint64_t w) { return equal(w, '"'); });
    const unsigned backslashes = mask(p, [](std::uint64_t w) { return equal(w, '\\'); });
    return {quotes, backslashes, mask(p, controls),
            mask(p, [](std::uint64_t w) { return w & HIGHS; }),
            quotes | backslashes | mask(p, [](std::uint64_t w) {
              return equal(w, 'b') | equal(w, 'f') | equal(w, 'n') | equal(w, 'r') | equal(w, 't');
            })};
  }
  static unsigned utf8_faults(const char* p) {
    return mask_with_previous(p, [](std::uint64_t w, std::uint64_t back1, std::uint64_t back2,
                                    std::uint64_t back3) {
      const std::uint64_t owed =
          at_least(back1, 0xC0) | at_least(back2, 0xE0) | at_least(back3, 0xF0);
      const std::uint64_t continuations = w & HIGHS & ~at_least(w, 0xC0);
      const std::uint64_t to_9f = continuations & ~at_least(w, 0xA0);
      const std::uint64_t to_8f = continuations & ~at_least(w, 0x90);
      return (owed ^ continuations) | (at_least(w, 0xC0) & ~at_least(w, 0xC2)) | at_least(w, 0xF5) |
             (equal(back1, 0xE0) & to_9f) | (equal(back1, 0xED) & continuations & ~to_9f) |
             (equal(back1, 0xF0) & to_8f) | (equal(back1, 0xF4) & continuations & ~to_8f);
    });
  }

  // '"', '\\' and control characters: a string's stops when its UTF-8 is not checked.
  static unsigned quotes_backslashes_and_controls(const char* p) {
    return mask(p, [](std::uint64_t w) { return equal(w, '"') | equal(w, '\\') | controls(w); });
  }
};

#if defined(__SSE2__)
#define VELMAR_VECTOR_BLOCKS 1
// SSE2: a comparison per kind of byte, their union's top bits gathered by movemask.
struct VectorBlocks {
  static unsigned gather(__m128i marked) {
    return static_cast<unsigned>(_mm_movemask_epi8(marked));
  }
  static __m128i load(const char* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  }
  static __m128i quotes_or_backslashes(__m128i x) {
    return _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')),
                        _mm_cmpeq_epi8(x, _mm_set1_epi8('\\')));
  }
  static unsigned string_stops(const char* p) {
    const __m128i x = load(p);
    // Signed, bytes from 0x80 on are negative: below 0x20 are the control characters and
    // every non-ASCII byte.
    return gather(_mm_or_si128(quotes_or_backslashes(x), _mm_cmplt_epi8(x, _mm_set1_epi8(0x20))));
  }
  static unsigned quotes_and_backslashes(const char* p) {
    return gather(quotes_or_backslashes(load(p)));
  }
  static unsigned quotes_backslashes_and_controls(const char* p) {
    const __m128i x = load(p);
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(0x1F)), x);
    return gather(_mm_or_si128(quotes_or_backslashes(x), control));
  }
  // Comparisons are signed: the non-ASCII bytes are negative, 0x80 the least of them.
  static __m128i above(__m128i x, unsigned char k) {
    return _mm_cmpgt_epi8(x, _mm_set1_epi8(static_cast<char>(k)));
  }
  static __m128i below(__m128i x, unsigned char k) {
    return _mm_cmplt_epi8(x, _mm_set1_epi8(static_cast<char>(k)));
  }
  static __m128i equal(__m128i x, unsigned char c) {
    return _mm_cmpeq_epi8(x, _mm_set1_epi8(static_cast<char>(c)));
  }
  static StringClasses string_classes(const char* p) {
    const __m128i x = load(p);
    const unsigned quotes = gather(equal(x, '"'));
    const unsigned backslashes = gather(equal(x, '\\'));
    const __m128i letters = _mm_or_si128(_mm_or_si128(_mm_or_si128(equal(x, 'b'), equal(x, 'f')),
                                                      _mm_or_si128(equal(x, 'n'), equal(x, 'r'))),
                                         equal(x, 't'));
    return {quotes, backslashes, gather(_mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(0x1F)), x)),
            gather(x), quotes | backslashes | gather(letters)};
  }
  static unsigned utf8_faults(const char* p) {
    const __m128i x = load(p);
    const __m128i back1 = load(p - 1);
    const __m128i back2 = load(p - 2);
    const __m128i back3 = load(p - 3);
    // Only the non-ASCII bytes (their top bit) pass the ANDs with themselves; movemask reads
    // no other bit.
    const __m128i owed = _mm_or_si128(_mm_or_si128(_mm_and_si128(above(back1, 0xBF), back1),
                                                   _mm_and_si128(above(back2, 0xDF), back2)),
                                      _mm_and_si128(above(back3, 0xEF), back3));
    const __m128i continuations = below(x, 0xC0);
    const __m128i to_9f = below(x, 0xA0);
    const __m128i to_8f = below(x, 0x90);
    const __m128i invalid = _mm_or_si128(_mm_and_si128(above(x, 0xBF), below(x, 0xC2)),
                                         _mm_and_si128(above(x, 0xF4), x));
    const __m128i second = _mm_or_si128(
        _mm_or_si128(_mm_and_si128(equal(back1, 0xE0), to_9f),
                     _mm_and_si128(equal(back1, 0xED), _mm_andnot_si128(to_9f, continuations))),
        _mm_or_si128(_mm_and_si128(equal(back1, 0xF0), to_8f),
                     _mm_and_si128(equal(back1, 0xF4), _mm_andnot_si128(to_8f, continuations))));
    return gather(_mm_or_si128(_mm_xor_si128(owed, continuations), _mm_or_si128(invalid, second)));
  }
};
#elif defined(__ARM_NEON)
#define VELMAR_VECTOR_BLOCKS 1
// NEON: the same comparisons; each byte's mark (0 or 0xFF) ANDed with its bit's value and
// the halves summed across, one byte of the mask each.
struct VectorBlocks {
  static unsigned gather(uint8x16_t marked) {
    static constexpr std::uint8_t BITS[16] = {1, 2, 4, 8, 16, 32, 64, 128,
                                              1, 2, 4, 8, 16, 32, 64, 128};
    const uint8x16_t bits = vandq_u8(marked, vld1q_u8(BITS));
    return vaddv_u8(vget_low_u8(bits)) | (static_cast<unsigned>(vaddv_u8(vget_high_u8(bits))) << 8);
  }
  static uint8x16_t load(const char* p) {
    return vld1q_u8(reinterpret_cast<const std::uint8_t*>(p));
  }
  static uint8x16_t quotes_or_backslashes(uint8x16_t x) {
    return vorrq_u8(vceqq_u8(x, vdupq_n_u8('"')), vceqq_u8(x, vdupq_n_u8('\\')));
  }
  static unsigned string_stops(const char* p) {
    const uint8x16_t x = load(p);
    // Signed, as for SSE2: the control characters and every non-ASCII byte.
    return gather(
        vorrq_u8(quotes_or_backslashes(x), vcltq_s8(vreinterpretq_s8_u8(x), vdupq_n_s8(0x20))));
  }
  static unsigned quotes_and_backslashes(const char* p) {
    return gather(quotes_or_backslashes(load(p)));
  }
  static unsigned quotes_backslashes_and_controls(const char* p) {
    const uint8x16_t x = load(p);
    return gather(vorrq_u8(quotes_or_backslashes(x), vcltq_u8(x, vdupq_n_u8(0x20))));
  }
  static uint8x16_t at_least(uint8x16_t x, std::uint8_t k) { return vcgeq_u8(x, vdupq_n_u8(k)); }
  static uint8x16_t equal(uint8x16_t x, std::uint8_t c) { return vceqq_u8(x, vdupq_n_u8(c)); }
  static StringClasses string_classes(const char* p) {
    const uint8x16_t x = load(p);
    const unsigned quotes = gather(equal(x, '"'));
    const unsigned backslashes = gather(equal(x, '\\'));
    const uint8x16_t letters = vorrq_u8(
        vorrq_u8(vorrq_u8(equal(x, 'b'), equal(x, 'f')), vorrq_u8(equal(x, 'n'), equal(x, 'r'))),
        equal(x, 't'));
    return {quotes, backslashes, gather(vcltq_u8(x, vdupq_n_u8(0x20))), gather(at_least(x, 0x80)),
            quotes | backslashes | gather(letters)};
  }
  static unsigned utf8_faults(const char* p) {
    const uint8x16_t x = load(p);
    const uint8x16_t back1 = load(p - 1);
    const uint8x16_t owed = vorrq_u8(vorrq_u8(at_least(back1, 0xC0), at_least(load(p - 2), 0xE0)),
                                     at_least(load(p - 3), 0xF0));
    const uint8x16_t leads = at_least(x, 0xC0);
    const uint8x16_t continuations = vbicq_u8(at_least(x, 0x80), leads);
    const uint8x16_t to_9f = vbicq_u8(continuations, at_least(x, 0xA0));
    const uint8x16_t to_8f = vbicq_u8(continuations, at_least(x, 0x90));
    const uint8x16_t invalid = vorrq_u8(vbicq_u8(leads, at_least(x, 0xC2)), at_least(x, 0xF5));
    const uint8x16_t second =
        vorrq_u8(vorrq_u8(vandq_u8(equal(back1, 0xE0), to_9f),
                          vandq_u8(equal(back1, 0xED), vbicq_u8(continuations, to_9f))),
                 vorrq_u8(vandq_u8(equal(back1, 0xF0), to_8f),
                          vandq_u8(equal(back1, 0xF4), vbicq_u8(continuations, to_8f))));
    return gather(vorrq_u8(veorq_u8(owed, continuations), vorrq_u8(invalid, second)));
  }
};
#endif

#if defined(VELMAR_VECTOR_BLOCKS) && !defined(VELMAR_SCALAR)
using Blocks = VectorBlocks;
#else
using Blocks = ScalarBlocks;
#endif

// The first byte in [p, end) that `test` (a block test) marks, or end; `one` is the same
// test for a single byte, for the tail shorter than a block.
template <class Test, class One>
inline const char* block_search(const char* p, const char* end, const Test& test, const One& one) {
  while (end - p >= BLOCK) {
    const int i = test(p);
    if (i != BLOCK) return p + i;
    p += BLOCK;
  }
  while (p != end && !one(static_cast<unsigned char>(*p))) ++p;
  return p;
}

// The first byte in [p, end) that ends a plain run, or end.
template <class B = Blocks>
inline const char* next_string_stop(const char* p, const char* end) {
  return block_search(
      p, end, [](const char* q) { return first_in(B::string_stops(q)); }, is_string_stop);
}

// The first '"' or '\\' in [p, end), or end.
template <class B = Blocks>
inline const char* next_quote_or_backslash(const char* p, const char* end) {
  return block_search(
      p, end, [](const char* q) { return first_in(B::quotes_and_backslashes(q)); },
      [](unsigned char c) { return c == '"' || c == '\\'; });
}

// The first '"', '\\' or control character in [p, end), or end.
template <class B = Blocks>
inline const char* next_quote_backslash_or_control(const char* p, const char* end) {
  return block_search(
      p, end, [](const char* q) { return first_in(B::quotes_backslashes_and_controls(q)); },
      [](unsigned char c) { return c == '"' || c == '\\' || c < 0x20; });
}

}  // namespace velmar_protocol::json_bytes
