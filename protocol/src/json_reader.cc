// Value path: reads one JSON text into a Value, and checks UTF-8 (is_valid_utf8).
#include "velmar_protocol/json.h"

#include <cstring>
#include <iterator>
#include <limits>

#include "json_object.h"
#include "velmar_protocol/json_lexical.h"
#include "velmar_protocol/json_number.h"

namespace velmar_protocol {
namespace internal {

// A recursive-descent reader over the whole input. Nesting is bounded (by MAX_DEPTH unless
// the caller says otherwise), so the recursion is too. Elements of the arrays being read
// wait on one stack shared by all levels, so each finished array is allocated once at its
// exact size; members are read straight into their object. The first fault ends the
// reading and is kept.
class Reader {
 public:
  Reader(std::string_view text, std::size_t max_depth)
      : begin_(text.data()),
        p_(text.data()),
        end_(text.data() + text.size()),
        max_depth_(max_depth) {}

  Result<Value, ParseError> run() {
    Value value;
    if (parse_value(value, 0)) {
      p_ = skip_space(p_, end_);
      if (p_ == end_) return value;
      fail("trailing characters", p_);
    }
    return velmar_protocol::fail(error());
  }

 private:
  // Records a fault at the byte at `at`. Returns false for the caller to pass on.
  bool fail(const char* description, const char* at) {
    fault_at(fault_, description, at);
    return false;
  }
  // Records a fault at the end of the input.
  bool fail_at_end(const char* description) {
    fault_at_end(fault_, description, end_);
    return false;
  }

  // Line from 1; the column counts the bytes of that line up to and including the
  // offending byte, or all of them when the input ended early.
  ParseError error() const {
    std::size_t line = 1;
    const char* line_start = begin_;
    for (const char* p = begin_; p != fault_.at; ++p) {
      if (*p == '\n') {
        ++line;
        line_start = p + 1;
      }
    }
    const auto column = static_cast<std::size_t>(fault_.at - line_start) + (fault_.at_end ? 0 : 1);
    return ParseError{fault_.description, line, column};
  }

  // Reads any value into `out`, which is null. depth: the nesting level of the array or
  // object that holds the value.
  bool parse_value(Value& out, std::size_t depth) {
    p_ = skip_space(p_, end_);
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
      case 't': return parse_word("true", Value(true), out);
      case 'f': return parse_word("false", Value(false), out);
      case 'n': return parse_word("null", Value(), out);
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
    NumberValue number;
    const char* const p = read_number(p_, end_, number, fault_);
    if (p == nullptr) return false;
    p_ = p;
    switch (number.kind) {
      case NumberValue::Kind::kUint: std::construct_at(&out, number.u); break;
      case NumberValue::Kind::kInt: std::construct_at(&out, number.i); break;
      case NumberValue::Kind::kDouble: std::construct_at(&out, number.d); break;
    }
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
      if (c < 0x20)
        return fail("control character (\\u0000-\\u001F) found while parsing a string", p);
      const char* next = skip_utf8_sequence(p, end_);
      if (next == nullptr) return bad_utf8(p, end_);
      p = next;
    }
  }

  // A fault for the malformed UTF-8 at p, in a string that runs to `end` at most.
  bool bad_utf8(const char* p, const char* end) {
    if (end == end_ && is_cut_utf8_sequence(p, end))
      return fail_at_end("EOF while parsing a string");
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

  // Decodes the escape at p (a backslash) into o. Returns the byte after it, or nullptr
  // after a fault. `end` lies after the closing quote or at the end of the input.
  const char* decode_escape(const char* p, const char* end, char*& o) {
    return internal::decode_escape(p, end, o, fault_);
  }

  bool parse_array(Value& out, std::size_t depth) {
    if (depth > max_depth_) return fail("recursion limit exceeded", p_);
    ++p_;
    p_ = skip_space(p_, end_);
    if (p_ == end_) return fail_at_end("EOF while parsing a list");
    if (*p_ == ']') {
      ++p_;
      std::construct_at(&out, Array());
      return true;
    }
    const std::size_t base = values_.size();
    for (;;) {
      p_ = skip_space(p_, end_);
      if (p_ == end_) return fail_at_end("EOF while parsing a value");
      if (*p_ == '[' || *p_ == '{') {
        Value nested;
        if (!parse_value(nested, depth)) return false;
        values_.push_back(std::move(nested));
      } else if (!parse_scalar(values_.emplace_back())) {
        return false;
      }
      p_ = skip_space(p_, end_);
      if (p_ == end_) return fail_at_end("EOF while parsing a list");
      if (*p_ == ']') break;
      if (*p_ != ',') return fail("expected `,` or `]`", p_);
      ++p_;
      p_ = skip_space(p_, end_);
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
    std::construct_at(
        &out, Array(std::make_move_iterator(first), std::make_move_iterator(values_.end())));
    values_.erase(first, values_.end());
    return true;
  }

  // Members are read straight into the object. Its first allocation is sized like the
  // previous object, as in an array of records of one shape, and trimmed at the end.
  bool parse_object(Value& out, std::size_t depth) {
    if (depth > max_depth_) return fail("recursion limit exceeded", p_);
    ++p_;
    p_ = skip_space(p_, end_);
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
      Member& member = ObjectLayout::pending(object);
      if (!parse_string(member.key)) {
        ObjectLayout::drop_pending(object);
        return false;
      }
      const std::size_t at = ObjectLayout::position(object, member.key);
      const bool is_new = at == ObjectLayout::size(object);
      if (is_new) {
        ObjectLayout::add_pending(object);
      } else {
        ObjectLayout::drop_pending(object);
      }
      p_ = skip_space(p_, end_);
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
        ObjectLayout::members(object)[at].value = std::move(value);
      }
      p_ = skip_space(p_, end_);
      if (p_ == end_) return fail_at_end("EOF while parsing an object");
      if (*p_ == '}') break;
      if (*p_ != ',') return fail("expected `,` or `}`", p_);
      ++p_;
      p_ = skip_space(p_, end_);
      if (p_ == end_) return fail_at_end("EOF while parsing an object");
      if (*p_ == '}') return fail("trailing comma", p_);
    }
    ++p_;
    ObjectLayout::shrink_to_fit(object);
    const std::size_t size = ObjectLayout::size(object);
    last_object_size_ = size < MAX_SIZE_HINT ? size : MAX_SIZE_HINT;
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
  const std::size_t max_depth_;
  std::vector<Value> values_;         // elements of the arrays being read
  std::size_t last_object_size_ = 4;  // members of the object read last, up to the hint

  Fault fault_;
};

}  // namespace internal

std::string ParseError::message() const {
  return description + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

Result<Value, ParseError> parse(std::string_view text) {
  return internal::Reader(text, MAX_DEPTH).run();
}

Result<Value, ParseError> parse(std::string_view text, std::size_t max_depth) {
  return internal::Reader(text, max_depth).run();
}

bool is_valid_utf8(std::string_view bytes) {
  using internal::HIGHS;
  using internal::load8;
  using internal::skip_utf8_sequence;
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
