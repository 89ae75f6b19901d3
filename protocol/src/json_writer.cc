// Writes a Value in the compact and the indented form.
#include "velmar_protocol/json.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace velmar_protocol {
namespace {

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

// Bit 7 of each byte of the result is set for the first byte of `word` (in memory order)
// that needs an escape, and possibly for later ones; bytes before the first such byte are
// all clear, since a borrow between bytes only starts at a byte that needs an escape.
// Word is std::uint64_t or std::uint32_t.
template <class Word>
inline Word escape_mask(Word word) {
  constexpr Word ONES = static_cast<Word>(0x0101010101010101ULL);
  constexpr Word HIGHS = static_cast<Word>(0x8080808080808080ULL);
  const Word quote = word ^ (ONES * '"');
  const Word backslash = word ^ (ONES * '\\');
  const Word control = (word - ONES * 0x20) & ~word;
  const Word has_quote = (quote - ONES) & ~quote;
  const Word has_backslash = (backslash - ONES) & ~backslash;
  return (control | has_quote | has_backslash) & HIGHS;
}

// Eight bytes with the first one in the lowest byte, whatever the machine's byte order.
inline std::uint64_t load8(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  return w;
}

// Four bytes, likewise. Only whether a stop is present is asked of these, not where.
inline std::uint32_t load4(const char* p) {
  std::uint32_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Zero-filled ahead of the write position at most this much at a time, so that a string
// reserved from a generous estimate is only touched where it is written.
constexpr std::size_t GROW_STEP = 64 * 1024;

// Appends to a std::string through a raw pointer. The string is resized ahead of the
// write position (within its capacity where possible) and cut back when the sink ends,
// so writes need no capacity check of their own beyond room().
class Sink {
 public:
  explicit Sink(std::string& out) : out_(out), cur_(out.data() + out.size()), end_(cur_) {}
  ~Sink() { out_.resize(static_cast<std::size_t>(cur_ - out_.data())); }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // A pointer to at least n writable bytes at the write position.
  char* room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - cur_) < n) grow(n);
    return cur_;
  }
  // Moves the write position to p, a pointer into the last room() area.
  void commit(char* p) { cur_ = p; }
  void put(char c) {
    *room(1) = c;
    ++cur_;
  }
  void put(const char* s, std::size_t n) {
    std::memcpy(room(n), s, n);
    cur_ += n;
  }
  template <std::size_t N>
  void put_literal(const char (&s)[N]) {
    put(s, N - 1);
  }

 private:
  void grow(std::size_t n) {
    const auto pos = static_cast<std::size_t>(cur_ - out_.data());
    const std::size_t needed = pos + n;
    if (needed > out_.capacity()) out_.reserve(std::max(needed, 2 * out_.capacity()));
    out_.resize(std::min(out_.capacity(), std::max(needed, pos + GROW_STEP)));
    cur_ = out_.data() + pos;
    end_ = out_.data() + out_.size();
  }

  std::string& out_;
  char* cur_;  // the write position
  char* end_;  // the end of the string's current size
};

// A word is copied whole before it is checked, so string writes ask for this much extra.
constexpr std::size_t WORD_SLACK = 8;
// The longest escape, \u00XX, in bytes.
constexpr std::size_t MAX_ESCAPE_BYTES = 6;
// Long strings are written in segments of this many input bytes, each with room for its
// worst case, so that no byte needs a capacity check of its own.
constexpr std::size_t SEGMENT_BYTES = 4096;

char* put_escape(unsigned char c, char* o) {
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
char* write_short_string(const char* src, std::size_t size, char* o) {
  *o++ = '"';
  bool plain = false;
  if (size >= 8) {
    const std::uint64_t head = load8(src);
    const std::uint64_t tail = load8(src + size - 8);
    if ((escape_mask(head) | escape_mask(tail)) == 0) {
      std::memcpy(o, src, 8);
      std::memcpy(o + size - 8, src + size - 8, 8);
      plain = true;
    }
  } else if (size >= 4) {
    const std::uint32_t head = load4(src);
    const std::uint32_t tail = load4(src + size - 4);
    if ((escape_mask(head) | escape_mask(tail)) == 0) {
      std::memcpy(o, src, 4);
      std::memcpy(o + size - 4, src + size - 4, 4);
      plain = true;
    }
  }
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

void put_string(std::string_view text, Sink& sink) {
  const char* src = text.data();
  const std::size_t size = text.size();
  if (size <= SHORT_STRING_BYTES) {
    sink.commit(write_short_string(src, size, sink.room(SHORT_STRING_ROOM)));
    return;
  }
  std::size_t i = 0;
  std::size_t end = std::min(size, SEGMENT_BYTES);
  // Room for the quotes as well as the first segment.
  char* o = sink.room(MAX_ESCAPE_BYTES * end + 2 + WORD_SLACK);
  *o++ = '"';
  for (;;) {
    // Plain bytes eight at a time: copy the word, then see whether it held a stop.
    while (i + 8 <= end) {
      const std::uint64_t word = load8(src + i);
      std::memcpy(o, src + i, 8);
      if (const std::uint64_t mask = escape_mask(word)) {
        const auto k = static_cast<std::size_t>(std::countr_zero(mask)) / 8;
        o = put_escape(static_cast<unsigned char>(src[i + k]), o + k);
        i += k + 1;
      } else {
        o += 8;
        i += 8;
      }
    }
    for (; i < end; ++i) {
      const auto c = static_cast<unsigned char>(src[i]);
      if (ESCAPE[c] == 0) {
        *o++ = static_cast<char>(c);
      } else {
        o = put_escape(c, o);
      }
    }
    if (i == size) break;
    end = std::min(size, i + SEGMENT_BYTES);
    sink.commit(o);
    o = sink.room(MAX_ESCAPE_BYTES * (end - i) + 1 + WORD_SLACK);
  }
  *o++ = '"';
  sink.commit(o);
}

// Room for any integer or double this writer formats. Digits are moved with copies of a
// fixed DIGIT_COPY_BYTES, which compile to a few moves where a copy of the exact length
// would be a call; the bytes copied beyond the digits land in this room and are
// overwritten or cut off.
constexpr std::size_t NUMBER_BYTES = 64;
constexpr std::size_t DIGIT_COPY_BYTES = 24;
// Digits of a double, with room for a fixed-size copy from any position among them.
constexpr std::size_t DIGIT_BUFFER_BYTES = 48;

void put_uint(std::uint64_t n, Sink& sink) {
  char* o = sink.room(NUMBER_BYTES);
  sink.commit(std::to_chars(o, o + NUMBER_BYTES, n).ptr);
}

void put_int(std::int64_t n, Sink& sink) {
  char* o = sink.room(NUMBER_BYTES);
  sink.commit(std::to_chars(o, o + NUMBER_BYTES, n).ptr);
}

// Positional layout for decimal exponents in this range, scientific outside it.
constexpr int MIN_POSITIONAL_EXPONENT = -5;
constexpr int MAX_POSITIONAL_EXPONENT = 15;

// Lays out the n significant digits (n <= 17) of a number whose first digit has the
// decimal exponent `exponent`, at o, and returns the end.
char* lay_out(const char* digits, int n, int exponent, char* o) {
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
char* format_double(double d, char* o) {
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
char* format_short_double(double a, char* o) {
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

void put_double(double d, Sink& sink) {
  if (!std::isfinite(d)) {
    sink.put_literal("null");
  } else if (d == 0) {
    if (std::signbit(d)) {
      sink.put_literal("-0.0");
    } else {
      sink.put_literal("0.0");
    }
  } else {
    char* o = sink.room(NUMBER_BYTES);
    char* end = nullptr;
    if (d > 0) {
      end = format_short_double(d, o);
    } else {
      *o = '-';
      end = format_short_double(-d, o + 1);
    }
    sink.commit(end != nullptr ? end : format_double(d, o));
  }
}

// An upper bound, in most cases, on the compact size of a value, so that the output is
// allocated once instead of growing by copies, each of which touches fresh memory. Being
// generous costs nothing: reserved memory that is never written is never touched. Text
// with many escapes (source code, logs) grows by about a tenth; a quarter leaves room.
std::size_t estimate_size(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
    case Value::Kind::kBool:
      return 5;
    case Value::Kind::kUint:
    case Value::Kind::kInt:
    case Value::Kind::kDouble:
      return 24;
    case Value::Kind::kString: {
      const std::size_t n = v.as_string().size();
      return n + n / 4 + 2;
    }
    case Value::Kind::kArray: {
      std::size_t total = 2;
      for (const Value& e : v.as_array()) total += estimate_size(e) + 1;
      return total;
    }
    case Value::Kind::kObject: {
      std::size_t total = 2;
      for (const Member& m : v.as_object()) {
        total += m.key.size() + 4 + estimate_size(m.value);
      }
      return total;
    }
  }
  return 0;
}

// Reserved beyond the estimate for what a caller appends next, such as a closing brace
// and a line feed.
constexpr std::size_t CALLER_TAIL_BYTES = 16;

// Writes `separator`, the key and the colon that opens an object member.
void put_key(char separator, const std::string& key, Sink& sink) {
  if (key.size() <= SHORT_STRING_BYTES) {
    char* o = sink.room(SHORT_STRING_ROOM + 2);
    *o = separator;
    o = write_short_string(key.data(), key.size(), o + 1);
    *o = ':';
    sink.commit(o + 1);
    return;
  }
  sink.put(separator);
  put_string(key, sink);
  sink.put(':');
}

void put_compact(const Value& v, Sink& sink) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      sink.put_literal("null");
      return;
    case Value::Kind::kBool:
      if (v.as_bool()) {
        sink.put_literal("true");
      } else {
        sink.put_literal("false");
      }
      return;
    case Value::Kind::kUint:
      put_uint(v.as_uint(), sink);
      return;
    case Value::Kind::kInt:
      put_int(v.as_int(), sink);
      return;
    case Value::Kind::kDouble:
      put_double(v.as_double(), sink);
      return;
    case Value::Kind::kString:
      put_string(v.as_string(), sink);
      return;
    case Value::Kind::kArray: {
      const Array& a = v.as_array();
      if (a.empty()) {
        sink.put_literal("[]");
        return;
      }
      char sep = '[';
      for (const Value& e : a) {
        sink.put(sep);
        sep = ',';
        put_compact(e, sink);
      }
      sink.put(']');
      return;
    }
    case Value::Kind::kObject: {
      const Object& o = v.as_object();
      if (o.empty()) {
        sink.put_literal("{}");
        return;
      }
      char sep = '{';
      for (const Member& m : o) {
        put_key(sep, m.key, sink);
        sep = ',';
        put_compact(m.value, sink);
      }
      sink.put('}');
      return;
    }
  }
}

constexpr std::size_t INDENT_STEP = 2;

void put_indent(std::size_t width, Sink& sink) {
  char* o = sink.room(width);
  std::memset(o, ' ', width);
  sink.commit(o + width);
}

void put_indented(const Value& v, std::size_t indent, Sink& sink) {
  if (v.is_array() && !v.as_array().empty()) {
    char sep = '[';
    for (const Value& e : v.as_array()) {
      sink.put(sep);
      sep = ',';
      sink.put('\n');
      put_indent(indent + INDENT_STEP, sink);
      put_indented(e, indent + INDENT_STEP, sink);
    }
    sink.put('\n');
    put_indent(indent, sink);
    sink.put(']');
    return;
  }
  if (v.is_object() && !v.as_object().empty()) {
    char sep = '{';
    for (const Member& m : v.as_object()) {
      sink.put(sep);
      sep = ',';
      sink.put('\n');
      put_indent(indent + INDENT_STEP, sink);
      put_string(m.key, sink);
      sink.put_literal(": ");
      put_indented(m.value, indent + INDENT_STEP, sink);
    }
    sink.put('\n');
    put_indent(indent, sink);
    sink.put('}');
    return;
  }
  put_compact(v, sink);
}

}  // namespace

void write_compact(const Value& value, std::string& out) {
  out.reserve(out.size() + estimate_size(value) + CALLER_TAIL_BYTES);
  Sink sink(out);
  put_compact(value, sink);
}

std::string to_compact(const Value& value) {
  std::string out;
  write_compact(value, out);
  return out;
}

void write_indented(const Value& value, std::string& out) {
  Sink sink(out);
  put_indented(value, 0, sink);
}

void write_string(std::string_view text, std::string& out) {
  out.reserve(out.size() + text.size() + text.size() / 4 + 2 + CALLER_TAIL_BYTES);
  Sink sink(out);
  put_string(text, sink);
}

}  // namespace velmar_protocol
