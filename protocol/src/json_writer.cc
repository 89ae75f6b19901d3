// Writes a Value in the compact and the indented form.
#include "velmar_protocol/json.h"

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

constexpr std::uint64_t ONES = 0x0101010101010101ULL;
constexpr std::uint64_t HIGHS = 0x8080808080808080ULL;

// Bit 7 of each byte of the result is set for the first byte of `word` that needs an
// escape (and possibly for later ones); bytes before the first such byte are all clear.
inline std::uint64_t escape_mask(std::uint64_t word) {
  const std::uint64_t quote = word ^ (ONES * '"');
  const std::uint64_t backslash = word ^ (ONES * '\\');
  const std::uint64_t control = (word - ONES * 0x20) & ~word;
  const std::uint64_t has_quote = (quote - ONES) & ~quote;
  const std::uint64_t has_backslash = (backslash - ONES) & ~backslash;
  return (control | has_quote | has_backslash) & HIGHS;
}

// The offset of the first byte at or after `from` that needs an escape, or text.size().
inline std::size_t next_escape(std::string_view text, std::size_t from) {
  const char* data = text.data();
  const std::size_t size = text.size();
  std::size_t i = from;
  if constexpr (std::endian::native == std::endian::little) {
    while (i + 8 <= size) {
      std::uint64_t word;
      std::memcpy(&word, data + i, 8);
      if (const std::uint64_t mask = escape_mask(word)) {
        return i + static_cast<std::size_t>(std::countr_zero(mask)) / 8;
      }
      i += 8;
    }
  }
  while (i < size && ESCAPE[static_cast<unsigned char>(data[i])] == 0) ++i;
  return i;
}

void append_escape(unsigned char c, std::string& out) {
  const char e = ESCAPE[c];
  if (e != 'u') {
    const char pair[2] = {'\\', e};
    out.append(pair, 2);
    return;
  }
  static constexpr char HEX[] = "0123456789abcdef";
  const char seq[6] = {'\\', 'u', '0', '0', HEX[c >> 4], HEX[c & 0xF]};
  out.append(seq, 6);
}

void append_uint(std::uint64_t n, std::string& out) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

void append_int(std::int64_t n, std::string& out) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

// Positional layout for decimal exponents in this range, scientific outside it.
constexpr int MIN_POSITIONAL_EXPONENT = -5;
constexpr int MAX_POSITIONAL_EXPONENT = 15;

void append_double(double d, std::string& out) {
  if (!std::isfinite(d)) {
    out.append("null", 4);
    return;
  }
  if (d == 0) {
    if (std::signbit(d)) {
      out.append("-0.0", 4);
    } else {
      out.append("0.0", 3);
    }
    return;
  }
  // The shortest digits that read back as d, as "[-]D[.DDD]e(+|-)XX".
  char sci[32];
  const auto r = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
  const char* p = sci;
  const char* end = r.ptr;
  char buf[40];
  char* o = buf;
  if (*p == '-') {
    *o++ = '-';
    ++p;
  }
  char digits[20];
  int n = 0;
  while (p < end && *p != 'e') {
    if (*p != '.') digits[n++] = *p;
    ++p;
  }
  ++p;  // 'e'
  const bool negative_exponent = *p == '-';
  ++p;
  int exponent = 0;
  while (p < end) exponent = exponent * 10 + (*p++ - '0');
  if (negative_exponent) exponent = -exponent;

  if (exponent >= MIN_POSITIONAL_EXPONENT && exponent <= MAX_POSITIONAL_EXPONENT) {
    if (exponent < 0) {
      *o++ = '0';
      *o++ = '.';
      for (int i = -1; i > exponent; --i) *o++ = '0';
      std::memcpy(o, digits, static_cast<std::size_t>(n));
      o += n;
    } else {
      const int whole = exponent + 1;
      if (n <= whole) {
        std::memcpy(o, digits, static_cast<std::size_t>(n));
        o += n;
        for (int i = n; i < whole; ++i) *o++ = '0';
        *o++ = '.';
        *o++ = '0';
      } else {
        std::memcpy(o, digits, static_cast<std::size_t>(whole));
        o += whole;
        *o++ = '.';
        std::memcpy(o, digits + whole, static_cast<std::size_t>(n - whole));
        o += n - whole;
      }
    }
  } else {
    *o++ = digits[0];
    if (n > 1) {
      *o++ = '.';
      std::memcpy(o, digits + 1, static_cast<std::size_t>(n - 1));
      o += n - 1;
    }
    *o++ = 'e';
    *o++ = negative_exponent ? '-' : '+';
    o = std::to_chars(o, buf + sizeof buf, negative_exponent ? -exponent : exponent).ptr;
  }
  out.append(buf, o);
}

// An upper bound, in most cases, on the compact size of a value, so the output grows
// once instead of doubling its way up (each doubling touches fresh memory).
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
      return n + n / 16 + 2;
    }
    case Value::Kind::kArray: {
      std::size_t total = 2;
      for (const Value& e : v.as_array()) total += estimate_size(e) + 1;
      return total;
    }
    case Value::Kind::kObject: {
      std::size_t total = 2;
      for (const Member& m : v.as_object()) {
        const std::size_t k = m.key.size();
        total += k + k / 16 + 4 + estimate_size(m.value);
      }
      return total;
    }
  }
  return 0;
}

void append_compact(const Value& v, std::string& out) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      out.append("null", 4);
      return;
    case Value::Kind::kBool:
      if (v.as_bool()) {
        out.append("true", 4);
      } else {
        out.append("false", 5);
      }
      return;
    case Value::Kind::kUint:
      append_uint(v.as_uint(), out);
      return;
    case Value::Kind::kInt:
      append_int(v.as_int(), out);
      return;
    case Value::Kind::kDouble:
      append_double(v.as_double(), out);
      return;
    case Value::Kind::kString:
      write_string(v.as_string(), out);
      return;
    case Value::Kind::kArray: {
      const Array& a = v.as_array();
      out.push_back('[');
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (i != 0) out.push_back(',');
        append_compact(a[i], out);
      }
      out.push_back(']');
      return;
    }
    case Value::Kind::kObject: {
      out.push_back('{');
      bool first = true;
      for (const Member& m : v.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        write_string(m.key, out);
        out.push_back(':');
        append_compact(m.value, out);
      }
      out.push_back('}');
      return;
    }
  }
}

constexpr std::size_t INDENT_STEP = 2;

void append_indented(const Value& v, std::size_t indent, std::string& out) {
  if (v.is_array() && !v.as_array().empty()) {
    out.append("[\n", 2);
    bool first = true;
    for (const Value& e : v.as_array()) {
      if (!first) out.append(",\n", 2);
      first = false;
      out.append(indent + INDENT_STEP, ' ');
      append_indented(e, indent + INDENT_STEP, out);
    }
    out.push_back('\n');
    out.append(indent, ' ');
    out.push_back(']');
    return;
  }
  if (v.is_object() && !v.as_object().empty()) {
    out.append("{\n", 2);
    bool first = true;
    for (const Member& m : v.as_object()) {
      if (!first) out.append(",\n", 2);
      first = false;
      out.append(indent + INDENT_STEP, ' ');
      write_string(m.key, out);
      out.append(": ", 2);
      append_indented(m.value, indent + INDENT_STEP, out);
    }
    out.push_back('\n');
    out.append(indent, ' ');
    out.push_back('}');
    return;
  }
  append_compact(v, out);
}

}  // namespace

void write_compact(const Value& value, std::string& out) {
  if (value.is_array() || value.is_object()) out.reserve(out.size() + estimate_size(value));
  append_compact(value, out);
}

std::string to_compact(const Value& value) {
  std::string out;
  write_compact(value, out);
  return out;
}

void write_indented(const Value& value, std::string& out) { append_indented(value, 0, out); }

void write_string(std::string_view text, std::string& out) {
  out.push_back('"');
  std::size_t start = 0;
  for (;;) {
    const std::size_t stop = next_escape(text, start);
    out.append(text.data() + start, stop - start);
    if (stop == text.size()) break;
    append_escape(static_cast<unsigned char>(text[stop]), out);
    start = stop + 1;
  }
  out.push_back('"');
}

}  // namespace velmar_protocol
