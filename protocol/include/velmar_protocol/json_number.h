// JSON numbers, every rule in one place: the grammar and the value read (read_number), the
// conversion of a decimal that the exact shortcut cannot decide (decimal_to_double), the
// form the compact writer gives a number (write_double, format_number), and whether a
// number's text already has that form (is_compact_number). Shared by the reader, the
// writers and the compact-text path.
#pragma once

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "velmar_protocol/json_lexical.h"

namespace velmar_protocol::internal {

// The double nearest to the number [p, end), ties to even, with the number's sign (so -0
// and any number too small for the smallest subnormal give a zero of that sign), or an
// infinity when it is too large for a double. [p, end) must be a number that the JSON
// grammar has accepted: an optional '-', digits, an optional fraction and exponent.
double decimal_to_double(const char* p, const char* end);

// 1e0 to 1e22, the powers of ten that a double holds exactly.
constexpr double EXACT_POWERS_OF_TEN[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                          1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                          1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// A number's value as the reader keeps it: non-negative integers exact as kUint,
// negative ones as kInt, anything else (fractions, exponents, -0, integers beyond 64 bits)
// as a correctly rounded double.
struct NumberValue {
  enum class Kind : std::uint8_t { kUint, kInt, kDouble };
  Kind kind = Kind::kUint;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0;
};

// Reads the number at p (a '-' or a digit) and returns the byte after it, or nullptr
// after a fault ("invalid number", "number out of range", or the input ending early).
inline const char* read_number(const char* p, const char* end, NumberValue& out, Fault& fault) {
  const char* const start = p;
  const bool negative = *p == '-';
  if (negative) {
    ++p;
    if (p == end) return fault_at_end(fault, "EOF while parsing a value", end);
    if (!is_digit(*p)) return fault_at(fault, "invalid number", p);
  }
  // The digits of the integer and fraction part together, as one integer: exact while
  // there are at most 19 of them (it wraps beyond, and is then not used).
  std::uint64_t digits = 0;
  std::size_t digit_count = 0;
  const auto gather = [&] {
    const char* const first = p;
    for (; p != end; ++p) {
      const auto d = static_cast<unsigned>(static_cast<unsigned char>(*p)) - '0';
      if (d > 9) break;
      digits = digits * 10 + d;
    }
    digit_count += static_cast<std::size_t>(p - first);
  };
  const char* const int_start = p;
  if (*p == '0') {
    ++p;
    if (p != end && is_digit(*p)) return fault_at(fault, "invalid number", p);
  } else {
    gather();
  }
  const char* const int_end = p;
  const auto int_digits = static_cast<std::size_t>(int_end - int_start);
  std::size_t frac_digits = 0;
  bool integer = true;
  if (p != end && *p == '.') {
    integer = false;
    ++p;
    if (p == end) return fault_at_end(fault, "EOF while parsing a value", end);
    if (!is_digit(*p)) return fault_at(fault, "invalid number", p);
    const char* const frac_start = p;
    gather();
    frac_digits = static_cast<std::size_t>(p - frac_start);
  }
  std::int64_t exponent = 0;
  if (p != end && (*p == 'e' || *p == 'E')) {
    integer = false;
    ++p;
    bool negative_exponent = false;
    if (p != end && (*p == '+' || *p == '-')) negative_exponent = *p++ == '-';
    if (p == end) return fault_at_end(fault, "EOF while parsing a value", end);
    if (!is_digit(*p)) return fault_at(fault, "invalid number", p);
    for (; p != end && is_digit(*p); ++p) {
      if (exponent < 1'000'000) exponent = exponent * 10 + (*p - '0');
    }
    if (negative_exponent) exponent = -exponent;
  }

  if (integer && int_digits <= 20) {
    std::uint64_t magnitude = digits;
    bool fits = true;
    if (int_digits == 20) {
      magnitude = 0;
      for (const char* d = int_start; fits && d != int_end; ++d) {
        fits = !__builtin_mul_overflow(magnitude, 10, &magnitude) &&
               !__builtin_add_overflow(magnitude, static_cast<unsigned>(*d - '0'), &magnitude);
      }
    }
    if (fits) {
      constexpr std::uint64_t INT_MIN_MAGNITUDE = std::uint64_t{1} << 63;
      if (!negative) {
        out.kind = NumberValue::Kind::kUint;
        out.u = magnitude;
        return p;
      }
      if (magnitude == 0) {
        out.kind = NumberValue::Kind::kDouble;
        out.d = -0.0;
        return p;
      }
      if (magnitude <= INT_MIN_MAGNITUDE) {
        // Negating in unsigned arithmetic keeps INT64_MIN representable.
        out.kind = NumberValue::Kind::kInt;
        out.i = static_cast<std::int64_t>(~magnitude + 1);
        return p;
      }
    }
  }

  out.kind = NumberValue::Kind::kDouble;
  // Few digits and a small exponent: the digits and the power of ten are exact doubles,
  // so one multiplication or division rounds correctly.
  if (FLT_EVAL_METHOD == 0 && digit_count <= 19) {
    const std::int64_t scale = exponent - static_cast<std::int64_t>(frac_digits);
    if (digits <= (std::uint64_t{1} << 53) && scale >= -22 && scale <= 22) {
      double d = static_cast<double>(digits);
      d = scale < 0 ? d / EXACT_POWERS_OF_TEN[-scale] : d * EXACT_POWERS_OF_TEN[scale];
      out.d = negative ? -d : d;
      return p;
    }
  }

  const double d = decimal_to_double(start, p);
  if (std::isinf(d)) return fault_at(fault, "number out of range", p - 1);
  out.d = d;
  return p;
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

// The formatting below copies digits in fixed-size blocks that run past the digits written
// (into room that is then overwritten or cut off); g++ takes those, wherever it inlines
// them, for reads of uninitialized bytes.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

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

// Whether the number text [start, end), with value v, is already in the form the compact
// writer gives it, so that it can be copied as it is. Integers that the reader keeps as
// integers always are. A double written positionally (-?I.F, no exponent) with at most 15
// significant digits is: no other decimal of at most 15 digits reads back as the same
// double, so its shortest digits are its own once F has no trailing zero (F = "0" aside,
// which the writer adds to whole numbers), and the layout matches when the first digit's
// exponent lies within the writer's positional range.
inline bool is_compact_number(const char* start, const char* end, const NumberValue& v) {
  if (v.kind != NumberValue::Kind::kDouble) return true;
  const char* p = start;
  if (*p == '-') ++p;
  const char* const int_start = p;
  while (p != end && *p != '.') {
    if (*p == 'e' || *p == 'E') return false;
    ++p;
  }
  if (p == end) return false;  // "-0" and integers beyond 64 bits
  const auto int_digits = static_cast<std::size_t>(p - int_start);
  const char* const frac_start = p + 1;
  const auto frac_digits = static_cast<std::size_t>(end - frac_start);
  for (const char* q = frac_start; q != end; ++q) {
    if (*q == 'e' || *q == 'E') return false;
  }
  if (end[-1] == '0') {
    // Only a whole number "I.0", exact and written positionally while I has at most 15
    // digits.
    return frac_digits == 1 && int_digits <= 15;
  }
  if (int_digits == 1 && *int_start == '0') {
    std::size_t zeros = 0;
    while (frac_start[zeros] == '0') ++zeros;
    // 0.0000d (exponent -5) is the smallest positional form.
    return zeros <= 4 && frac_digits - zeros <= 15;
  }
  return int_digits <= 16 && int_digits + frac_digits <= 15;
}

// The end of the number at p (a '-' or a digit) when its form alone shows that it is valid
// and already its own compact form, with no conversion: an integer of at most 18 digits
// (kept exact by the reader, whatever its sign) other than "-0", or a positional decimal
// that is_compact_number() accepts. nullptr otherwise: the number must then go through
// read_number() and number_form(), which also report any fault.
inline const char* compact_number_end(const char* p, const char* end) {
  const bool negative = *p == '-';
  if (negative) ++p;
  const char* const int_start = p;
  p = skip_digits(p, end);
  const auto int_digits = static_cast<std::size_t>(p - int_start);
  if (int_digits == 0 || (*int_start == '0' && int_digits > 1)) return nullptr;
  if (p == end || (*p != '.' && *p != 'e' && *p != 'E')) {
    if (int_digits > 18 || (negative && *int_start == '0')) return nullptr;
    return p;
  }
  if (*p != '.') return nullptr;
  const char* const frac_start = ++p;
  p = skip_digits(p, end);
  const auto frac_digits = static_cast<std::size_t>(p - frac_start);
  if (frac_digits == 0 || (p != end && (*p == 'e' || *p == 'E'))) return nullptr;
  if (p[-1] == '0') return frac_digits == 1 && int_digits <= 15 ? p : nullptr;
  if (int_digits == 1 && *int_start == '0') {
    std::size_t zeros = 0;
    while (frac_start[zeros] == '0') ++zeros;
    return zeros <= 4 && frac_digits - zeros <= 15 ? p : nullptr;
  }
  return int_digits <= 16 && int_digits + frac_digits <= 15 ? p : nullptr;
}

// Where the compact form of a number comes from: the text itself, or `buffer`.
struct NumberForm {
  const char* data;
  std::size_t size;
};

// Formats v into buffer (NUMBER_BYTES) as the value writer would.
inline char* format_number(const NumberValue& v, char* buffer) {
  switch (v.kind) {
    case NumberValue::Kind::kUint: return std::to_chars(buffer, buffer + NUMBER_BYTES, v.u).ptr;
    case NumberValue::Kind::kInt: return std::to_chars(buffer, buffer + NUMBER_BYTES, v.i).ptr;
    case NumberValue::Kind::kDouble: break;
  }
  return write_double(v.d, buffer);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

inline NumberForm number_form(const char* start, const char* end, const NumberValue& v,
                              char* buffer) {
  if (is_compact_number(start, end, v)) return {start, static_cast<std::size_t>(end - start)};
  return {buffer, static_cast<std::size_t>(format_number(v, buffer) - buffer)};
}

}  // namespace velmar_protocol::internal
