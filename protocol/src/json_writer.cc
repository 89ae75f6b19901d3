// Value path: writes a Value in the compact and the indented form.
#include "velmar_protocol/json.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "json_format.h"
#include "json_object.h"

namespace velmar_protocol {
namespace {

using namespace internal;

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
// Long strings are written in segments of this many input bytes, each with room for its
// worst case, so that no byte needs a capacity check of its own.
constexpr std::size_t SEGMENT_BYTES = 4096;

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

void put_uint(std::uint64_t n, Sink& sink) {
  char* o = sink.room(NUMBER_BYTES);
  sink.commit(std::to_chars(o, o + NUMBER_BYTES, n).ptr);
}

void put_int(std::int64_t n, Sink& sink) {
  char* o = sink.room(NUMBER_BYTES);
  sink.commit(std::to_chars(o, o + NUMBER_BYTES, n).ptr);
}

void put_double(double d, Sink& sink) {
  char* o = sink.room(NUMBER_BYTES);
  sink.commit(write_double(d, o));
}

// An upper bound, in most cases, on the compact size of a value, so that the output is
// allocated once instead of growing by copies, each of which touches fresh memory. Being
// generous costs nothing: reserved memory that is never written is never touched. Text
// with many escapes (source code, logs) grows by about a tenth; a quarter leaves room.
std::size_t estimate_size(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
    case Value::Kind::kBool: return 5;
    case Value::Kind::kUint:
    case Value::Kind::kInt:
    case Value::Kind::kDouble: return 24;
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
      for (const Member& m : ObjectLayout::member_span(v.as_object())) {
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
    case Value::Kind::kNull: sink.put_literal("null"); return;
    case Value::Kind::kBool:
      if (v.as_bool()) {
        sink.put_literal("true");
      } else {
        sink.put_literal("false");
      }
      return;
    case Value::Kind::kUint: put_uint(v.as_uint(), sink); return;
    case Value::Kind::kInt: put_int(v.as_int(), sink); return;
    case Value::Kind::kDouble: put_double(v.as_double(), sink); return;
    case Value::Kind::kString: put_string(v.as_string(), sink); return;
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
      const std::span<const Member> members = ObjectLayout::member_span(v.as_object());
      if (members.empty()) {
        sink.put_literal("{}");
        return;
      }
      char sep = '{';
      for (const Member& m : members) {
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
