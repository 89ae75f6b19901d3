// Reads one JSON text into a Value, and checks UTF-8.
#include "velmar_protocol/json.h"

#include <bit>
#include <cfloat>
#include <charconv>
#include <cstring>
#include <iterator>
#include <limits>
#include <system_error>

namespace velmar_protocol {
namespace {

constexpr std::uint64_t ONES = 0x0101010101010101;
constexpr std::uint64_t HIGHS = 0x8080808080808080;

// Eight bytes with the first one in the lowest byte, whatever the machine's byte order.
std::uint64_t load8(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  return w;
}

// Marks (high bit of the byte) every byte that ends a plain run inside a string: '"',
// '\\', a control character or a non-ASCII byte. Borrows between bytes only start at a
// marked byte, so the lowest mark is exact; later ones may be spurious.
std::uint64_t string_stops(std::uint64_t w) {
  const std::uint64_t quote = w ^ (ONES * '"');
  const std::uint64_t backslash = w ^ (ONES * '\\');
  return ((w - ONES * 0x20) | (quote - ONES) | (backslash - ONES) | w) & HIGHS;
}

bool is_string_stop(unsigned char c) { return c == '"' || c == '\\' || c < 0x20 || c >= 0x80; }

// The first byte in [p, end) that ends a plain run, or end.
inline const char* next_string_stop(const char* p, const char* end) {
  // Most strings are short: the first block decides them.
  if (end - p >= 8) {
    const std::uint64_t first = string_stops(load8(p));
    if (first != 0) return p + (std::countr_zero(first) >> 3);
    p += 8;
  }
  while (end - p >= 16) {
    const std::uint64_t a = string_stops(load8(p));
    const std::uint64_t b = string_stops(load8(p + 8));
    if ((a | b) != 0) {
      return a != 0 ? p + (std::countr_zero(a) >> 3) : p + 8 + (std::countr_zero(b) >> 3);
    }
    p += 16;
  }
  if (end - p >= 8) {
    const std::uint64_t a = string_stops(load8(p));
    if (a != 0) return p + (std::countr_zero(a) >> 3);
    p += 8;
  }
  while (p != end && !is_string_stop(static_cast<unsigned char>(*p))) ++p;
  return p;
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Checks the multi-byte UTF-8 sequence at p (whose first byte is not ASCII) and returns
// the byte after it, or nullptr when it is malformed: a stray continuation byte, an
// overlong form, a surrogate, a code point above U+10FFFF or a truncated sequence.
const char* skip_utf8_sequence(const char* p, const char* end) {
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
bool is_cut_utf8_sequence(const char* p, const char* end) {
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

// 1e0 to 1e22, the powers of ten that a double holds exactly.
constexpr double EXACT_POWERS_OF_TEN[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                          1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                          1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  const char lower = static_cast<char>(c | 0x20);
  if (lower >= 'a' && lower <= 'f') return lower - 'a' + 10;
  return -1;
}

char* put_utf8(std::uint32_t cp, char* out) {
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

// Whether a number that std::from_chars found out of range is too large (rather than too
// small) for a double: the decimal exponent of its first significant digit decides.
// [p, end) is a number that the grammar accepted.
bool overflows(const char* p, const char* end) {
  if (*p == '-') ++p;
  std::int64_t exponent = -1;  // of the digit at p, once known
  const char* int_start = p;
  while (p != end && is_digit(*p)) ++p;
  const std::int64_t int_digits = p - int_start;
  bool found = false;
  for (const char* q = int_start; q != p; ++q) {
    if (*q != '0') {
      exponent = int_digits - 1 - (q - int_start);
      found = true;
      break;
    }
  }
  if (p != end && *p == '.') {
    const char* frac_start = ++p;
    while (p != end && is_digit(*p)) {
      if (!found && *p != '0') {
        exponent = -1 - (p - frac_start);
        found = true;
      }
      ++p;
    }
  }
  if (!found) return false;
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    std::int64_t e = 0;
    for (; p != end; ++p) {
      if (e < 1'000'000'000) e = e * 10 + (*p - '0');
    }
    exponent += negative ? -e : e;
  }
  return exponent >= 0;
}

}  // namespace

namespace json_internal {

// A recursive-descent reader over the whole input. Nesting is bounded by MAX_DEPTH, so
// the recursion is too. Elements of the arrays being read wait on one stack shared by all
// levels, so each finished array is allocated once at its exact size; members are read
// straight into their object. The first fault ends the reading and is kept.
class Reader {
 public:
  explicit Reader(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  Result<Value, ParseError> run() {
    Value value;
    if (parse_value(value, 0)) {
      skip_space();
      if (p_ == end_) return value;
      fail("trailing characters", p_);
    }
    return velmar_protocol::fail(error());
  }

 private:
  // Records a fault at the byte at `at`. Returns false for the caller to pass on.
  bool fail(const char* description, const char* at) {
    description_ = description;
    error_at_ = at;
    at_end_ = false;
    return false;
  }
  // Records a fault at the end of the input.
  bool fail_at_end(const char* description) {
    description_ = description;
    error_at_ = end_;
    at_end_ = true;
    return false;
  }

  // Line from 1; the column counts the bytes of that line up to and including the
  // offending byte, or all of them when the input ended early.
  ParseError error() const {
    std::size_t line = 1;
    const char* line_start = begin_;
    for (const char* p = begin_; p != error_at_; ++p) {
      if (*p == '\n') {
        ++line;
        line_start = p + 1;
      }
    }
    const auto column = static_cast<std::size_t>(error_at_ - line_start) + (at_end_ ? 0 : 1);
    return ParseError{description_, line, column};
  }

  void skip_space() {
    // Compact text has no whitespace: one test for that case.
    if (p_ != end_ && static_cast<unsigned char>(*p_) > ' ') return;
    while (p_ != end_ && is_space(*p_)) ++p_;
  }

  // Reads any value into `out`, which is null. depth: the nesting level of the array or
  // object that holds the value.
  bool parse_value(Value& out, std::size_t depth) {
    skip_space();
    if (p_ == end_) return fail_at_end("EOF while parsing a value");
    if (*p_ == '[') return parse_array(out, depth + 1);
    if (*p_ == '{') return parse_object(out, depth + 1);
    return parse_scalar(out);
  }

  // Reads a value that is not an array or an object into `out`, which is null. Nothing
  // else is touched, so `out` may sit on one of the stacks.
  bool parse_scalar(Value& out) {
    switch (*p_) {
      case '"':
        // Read straight into the value's own string.
        std::construct_at(&out, std::string());
        return parse_string(out.as_string());
      case 't':
        return parse_word("true", Value(true), out);
      case 'f':
        return parse_word("false", Value(false), out);
      case 'n':
        return parse_word("null", Value(), out);
      default:
        if (*p_ == '-' || is_digit(*p_)) return parse_number(out);
        return fail("expected value", p_);
    }
  }

  bool parse_word(std::string_view word, Value value, Value& out) {
    if (static_cast<std::size_t>(end_ - p_) >= word.size() &&
        std::memcmp(p_, word.data(), word.size()) == 0) {
      p_ += word.size();
      std::construct_at(&out, std::move(value));
      return true;
    }
    for (const char c : word) {
      if (p_ == end_) return fail_at_end("EOF while parsing a value");
      if (*p_ != c) return fail("expected ident", p_);
      ++p_;
    }
    return false;  // not reached: the word would have matched above
  }

  bool parse_number(Value& out) {
    const char* const start = p_;
    const char* p = p_;
    const bool negative = *p == '-';
    if (negative) {
      ++p;
      if (p == end_) return fail_at_end("EOF while parsing a value");
      if (!is_digit(*p)) return fail("invalid number", p);
    }
    // The digits of the integer and fraction part together, as one integer: exact while
    // there are at most 19 of them (it wraps beyond, and is then not used).
    std::uint64_t digits = 0;
    std::size_t digit_count = 0;
    const auto gather = [&] {
      const char* const first = p;
      for (; p != end_; ++p) {
        const auto d = static_cast<unsigned>(static_cast<unsigned char>(*p)) - '0';
        if (d > 9) break;
        digits = digits * 10 + d;
      }
      digit_count += static_cast<std::size_t>(p - first);
    };
    const char* const int_start = p;
    if (*p == '0') {
      ++p;
      if (p != end_ && is_digit(*p)) return fail("invalid number", p);
    } else {
      gather();
    }
    const char* const int_end = p;
    const auto int_digits = static_cast<std::size_t>(int_end - int_start);
    std::size_t frac_digits = 0;
    bool integer = true;
    if (p != end_ && *p == '.') {
      integer = false;
      ++p;
      if (p == end_) return fail_at_end("EOF while parsing a value");
      if (!is_digit(*p)) return fail("invalid number", p);
      const char* const frac_start = p;
      gather();
      frac_digits = static_cast<std::size_t>(p - frac_start);
    }
    std::int64_t exponent = 0;
    if (p != end_ && (*p == 'e' || *p == 'E')) {
      integer = false;
      ++p;
      bool negative_exponent = false;
      if (p != end_ && (*p == '+' || *p == '-')) negative_exponent = *p++ == '-';
      if (p == end_) return fail_at_end("EOF while parsing a value");
      if (!is_digit(*p)) return fail("invalid number", p);
      for (; p != end_ && is_digit(*p); ++p) {
        if (exponent < 1'000'000) exponent = exponent * 10 + (*p - '0');
      }
      if (negative_exponent) exponent = -exponent;
    }
    p_ = p;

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
          std::construct_at(&out, magnitude);
          return true;
        }
        if (magnitude == 0) {
          std::construct_at(&out, -0.0);
          return true;
        }
        if (magnitude <= INT_MIN_MAGNITUDE) {
          // Negating in unsigned arithmetic keeps INT64_MIN representable.
          std::construct_at(&out, static_cast<std::int64_t>(~magnitude + 1));
          return true;
        }
      }
    }

    // Few digits and a small exponent: the digits and the power of ten are exact doubles,
    // so one multiplication or division rounds correctly.
    if (FLT_EVAL_METHOD == 0 && digit_count <= 19) {
      const std::int64_t scale = exponent - static_cast<std::int64_t>(frac_digits);
      if (digits <= (std::uint64_t{1} << 53) && scale >= -22 && scale <= 22) {
        double d = static_cast<double>(digits);
        d = scale < 0 ? d / EXACT_POWERS_OF_TEN[-scale] : d * EXACT_POWERS_OF_TEN[scale];
        std::construct_at(&out, negative ? -d : d);
        return true;
      }
    }

    double d = 0;
    const auto [end, ec] = std::from_chars(start, p, d);
    if (ec == std::errc::result_out_of_range) {
      if (overflows(start, p)) return fail("number out of range", p - 1);
      d = negative ? -0.0 : 0.0;
    } else if (ec != std::errc() || end != p) {
      return fail("invalid number", end);
    }
    std::construct_at(&out, d);
    return true;
  }

  // p_ is at the opening quote. Strings without escapes are checked in place and copied
  // once; the first escape hands over to parse_escaped_string.
  bool parse_string(std::string& out) {
    const char* const start = ++p_;
    const char* p = start;
    for (;;) {
      p = next_string_stop(p, end_);
      if (p == end_) return fail_at_end("EOF while parsing a string");
      const auto c = static_cast<unsigned char>(*p);
      if (c == '"') {
        out.append(start, static_cast<std::size_t>(p - start));  // out is empty
        p_ = p + 1;
        return true;
      }
      if (c == '\\') return parse_escaped_string(start, p, out);
      if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string", p);
      const char* next = skip_utf8_sequence(p, end_);
      if (next == nullptr) return bad_utf8(p, end_);
      p = next;
    }
  }

  // A fault for the malformed UTF-8 at p, in a string that runs to `end` at most.
  bool bad_utf8(const char* p, const char* end) {
    if (end == end_ && is_cut_utf8_sequence(p, end)) return fail_at_end("EOF while parsing a string");
    return fail("invalid unicode code point", p);
  }

  // The first quote at or after p that no backslash escapes, or nullptr. The string's
  // bytes before p hold no backslash.
  const char* closing_quote(const char* p) const {
    for (;;) {
      const void* found = std::memchr(p, '"', static_cast<std::size_t>(end_ - p));
      if (found == nullptr) return nullptr;
      const char* q = static_cast<const char*>(found);
      std::size_t backslashes = 0;
      for (const char* b = q; b != begin_ && b[-1] == '\\'; --b) ++backslashes;
      if (backslashes % 2 == 0) return q;
      p = q + 1;
    }
  }

  // Decodes a string from `start`, whose first escape is at p. Decoding never lengthens
  // the text, so the bytes up to the closing quote bound the result: it is allocated
  // once and filled in place. Plain runs are copied in blocks of eight that may run past
  // the run's end; RUN_SLACK bytes of room beyond the bound absorb that.
  bool parse_escaped_string(const char* start, const char* p, std::string& out) {
    const char* const quote = closing_quote(p);
    const char* const end = quote != nullptr ? quote + 1 : end_;
    out.resize(static_cast<std::size_t>((quote != nullptr ? quote : end_) - start) + RUN_SLACK);
    char* o = out.data();
    std::memcpy(o, start, static_cast<std::size_t>(p - start));
    o += p - start;
    for (;;) {
      // p is at a byte that ends a plain run.
      const auto c = static_cast<unsigned char>(*p);
      if (c == '"') {
        out.resize(static_cast<std::size_t>(o - out.data()));
        p_ = p + 1;
        return true;
      }
      if (c == '\\') {
        p = decode_escape(p, end, o);
        if (p == nullptr) return false;
      } else if (c < 0x20) {
        return fail("control character (\\u0000-\\u001F) found while parsing a string", p);
      } else {
        const char* next = skip_utf8_sequence(p, end);
        if (next == nullptr) return bad_utf8(p, end);
        // Four bytes at once where the input has them (the slack takes the excess).
        if (end_ - p >= 4) {
          std::memcpy(o, p, 4);
        } else {
          std::memcpy(o, p, static_cast<std::size_t>(next - p));
        }
        o += next - p;
        p = next;
      }
      p = copy_run(p, end, o);
      if (p == end) return fail_at_end("EOF while parsing a string");
    }
  }

  // Copies the plain run at p to o and returns the byte that ends it (or end). Whole
  // blocks of eight are stored, so up to seven bytes past the run are written too; they
  // lie within the output's bound plus RUN_SLACK, as o never gets ahead of p.
  static const char* copy_run(const char* p, const char* end, char*& o) {
    while (end - p >= 8) {
      std::memcpy(o, p, 8);
      const std::uint64_t stops = string_stops(load8(p));
      if (stops != 0) {
        const int n = std::countr_zero(stops) >> 3;
        o += n;
        return p + n;
      }
      p += 8;
      o += 8;
    }
    while (p != end && !is_string_stop(static_cast<unsigned char>(*p))) *o++ = *p++;
    return p;
  }

  // Reads four hex digits after "\u" at p. Returns the code unit, or -1 after a fault.
  std::int32_t read_hex4(const char* p, const char* end) {
    std::int32_t unit = 0;
    for (int i = 2; i < 6; ++i) {
      if (p + i == end) {
        fail_at_end("EOF while parsing a string");
        return -1;
      }
      const int d = hex_digit(p[i]);
      if (d < 0) {
        fail("invalid escape", p + i);
        return -1;
      }
      unit = unit * 16 + d;
    }
    return unit;
  }

  // Decodes the escape at p (a backslash) into o. Returns the byte after it, or nullptr
  // after a fault. `end` lies after the closing quote or at the end of the input.
  const char* decode_escape(const char* p, const char* end, char*& o) {
    if (p + 1 == end) {
      fail_at_end("EOF while parsing a string");
      return nullptr;
    }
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
      case 'u': return decode_unicode_escape(p, end, o);
      default:
        fail("invalid escape", p + 1);
        return nullptr;
    }
    *o++ = c;
    return p + 2;
  }

  const char* decode_unicode_escape(const char* p, const char* end, char*& o) {
    const std::int32_t unit = read_hex4(p, end);
    if (unit < 0) return nullptr;
    p += 6;
    std::uint32_t cp = static_cast<std::uint32_t>(unit);
    if (cp >= 0xDC00 && cp <= 0xDFFF) {
      fail("invalid unicode code point", p - 1);
      return nullptr;
    }
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // A leading surrogate must be followed by an escaped trailing one.
      if (p == end) {
        fail_at_end("EOF while parsing a string");
        return nullptr;
      }
      if (p[0] != '\\') {
        fail("lone leading surrogate in hex escape", p);
        return nullptr;
      }
      if (p + 1 == end) {
        fail_at_end("EOF while parsing a string");
        return nullptr;
      }
      if (p[1] != 'u') {
        fail("unexpected end of hex escape", p + 1);
        return nullptr;
      }
      const std::int32_t low = read_hex4(p, end);
      if (low < 0) return nullptr;
      if (low < 0xDC00 || low > 0xDFFF) {
        fail("lone leading surrogate in hex escape", p + 5);
        return nullptr;
      }
      cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00);
      p += 6;
    }
    o = put_utf8(cp, o);
    return p;
  }

  bool parse_array(Value& out, std::size_t depth) {
    if (depth > MAX_DEPTH) return fail("recursion limit exceeded", p_);
    ++p_;
    skip_space();
    if (p_ == end_) return fail_at_end("EOF while parsing a list");
    if (*p_ == ']') {
      ++p_;
      std::construct_at(&out, Array());
      return true;
    }
    const std::size_t base = values_.size();
    for (;;) {
      skip_space();
      if (p_ == end_) return fail_at_end("EOF while parsing a value");
      if (*p_ == '[' || *p_ == '{') {
        Value nested;
        if (!parse_value(nested, depth)) return false;
        values_.push_back(std::move(nested));
      } else if (!parse_scalar(values_.emplace_back())) {
        return false;
      }
      skip_space();
      if (p_ == end_) return fail_at_end("EOF while parsing a list");
      if (*p_ == ']') break;
      if (*p_ != ',') return fail("expected `,` or `]`", p_);
      ++p_;
      skip_space();
      if (p_ != end_ && *p_ == ']') return fail("trailing comma", p_);
    }
    ++p_;
    if (base == 0 && values_.capacity() <= 2 * values_.size()) {
      // The only array being read, and it fills most of the stack: hand over the stack
      // rather than copy it.
      std::construct_at(&out, std::exchange(values_, Array()));
      return true;
    }
    const auto first = values_.begin() + static_cast<std::ptrdiff_t>(base);
    std::construct_at(&out, Array(std::make_move_iterator(first), std::make_move_iterator(values_.end())));
    values_.erase(first, values_.end());
    return true;
  }

  // Members are read straight into the object. Its first allocation is sized like the
  // previous object, as in an array of records of one shape, and trimmed at the end.
  bool parse_object(Value& out, std::size_t depth) {
    if (depth > MAX_DEPTH) return fail("recursion limit exceeded", p_);
    ++p_;
    skip_space();
    if (p_ == end_) return fail_at_end("EOF while parsing an object");
    if (*p_ == '}') {
      ++p_;
      std::construct_at(&out, Object());
      return true;
    }
    Object object;
    object.reserve(last_object_size_);
    for (;;) {
      if (*p_ != '"') return fail("key must be a string", p_);
      Member& member = object.pending();
      if (!parse_string(member.key)) {
        object.drop_pending();
        return false;
      }
      const std::size_t at = object.position(member.key);
      const bool is_new = at == object.size();
      if (is_new) {
        object.add_pending();
      } else {
        object.drop_pending();
      }
      skip_space();
      if (p_ == end_) return fail_at_end("EOF while parsing an object");
      if (*p_ != ':') return fail("expected `:`", p_);
      ++p_;
      if (is_new) {
        // A new member's value is read in place: nothing else adds to this object
        // meanwhile, so the member stays where it is.
        if (!parse_value(member.value, depth)) return false;
      } else {
        Value value;
        if (!parse_value(value, depth)) return false;
        object.members()[at].value = std::move(value);
      }
      skip_space();
      if (p_ == end_) return fail_at_end("EOF while parsing an object");
      if (*p_ == '}') break;
      if (*p_ != ',') return fail("expected `,` or `}`", p_);
      ++p_;
      skip_space();
      if (p_ == end_) return fail_at_end("EOF while parsing an object");
      if (*p_ == '}') return fail("trailing comma", p_);
    }
    ++p_;
    object.shrink_to_fit();
    last_object_size_ = object.size() < MAX_SIZE_HINT ? object.size() : MAX_SIZE_HINT;
    std::construct_at(&out, std::move(object));
    return true;
  }

  // The first allocation of an object holds at most this many members.
  static constexpr std::size_t MAX_SIZE_HINT = 32;
  // Room past a decoded string's bound for copy_run's whole blocks.
  static constexpr std::size_t RUN_SLACK = 8;

  const char* const begin_;
  const char* p_;
  const char* const end_;
  std::vector<Value> values_;         // elements of the arrays being read
  std::size_t last_object_size_ = 4;  // members of the object read last, up to the hint

  const char* description_ = "";
  const char* error_at_ = nullptr;
  bool at_end_ = false;
};

}  // namespace json_internal

std::string ParseError::message() const {
  return description + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

Result<Value, ParseError> parse(std::string_view text) {
  return json_internal::Reader(text).run();
}

bool is_valid_utf8(std::string_view bytes) {
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  for (;;) {
    while (end - p >= 8) {
      const std::uint64_t high = load8(p) & HIGHS;
      if (high != 0) {
        p += std::countr_zero(high) >> 3;
        break;
      }
      p += 8;
    }
    while (p != end && static_cast<unsigned char>(*p) < 0x80) ++p;
    if (p == end) return true;
    p = skip_utf8_sequence(p, end);
    if (p == nullptr) return false;
  }
}

}  // namespace velmar_protocol
