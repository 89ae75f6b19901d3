// Whether the bytes of a JSON text read so far, piece by piece, are complete or can no
// longer become one text: for reading a text from a stream that may not end after it.
#pragma once

#include <cstdint>
#include <string_view>

namespace velmar_protocol {

// Follows the JSON grammar byte by byte, to tell two things about the bytes seen so far:
// whether they are one complete top-level object, array or string followed only by
// whitespace, and whether some byte has already proved that no continuation can make them
// one JSON text. It never refuses a text that the JSON reader would accept: it checks the
// tokens, the brackets and the nesting limit, but not UTF-8 or surrogate pairs, which the
// reader still decides on. Feeding is incremental; every byte is looked at once.
class CompletenessScanner {
 public:
  void feed(std::string_view bytes);

  // One whole object, array or string, then nothing but space, tab, line feed or
  // carriage return.
  bool complete() const { return state_ == State::kDone && top_completes_; }

  // A byte was seen that no JSON text can hold at its place: outside a string one that
  // cannot start or continue a token there, a closing bracket that does not match, a
  // second value or nesting beyond MAX_DEPTH; inside a string a control character or a
  // malformed escape. Final: nothing fed later changes it.
  bool hopeless() const { return state_ == State::kHopeless; }

 private:
  enum class State : unsigned char {
    kValue,        // a value must come
    kArrayStart,   // after '[': a value or ']'
    kObjectStart,  // after '{': a name or '}'
    kName,         // after ',' in an object: a name
    kColon,        // after a name
    kAfterValue,   // in an array or object after a value: ',' or the closing bracket
    kDone,         // the top-level value is over: only whitespace may follow
    kString,
    kEscape,  // after a backslash in a string
    kHex,     // in the four hex digits of a \u escape
    kMinus,   // a number's leading '-'
    kZero,    // a number's integer part "0"
    kInteger,
    kPoint,     // after the decimal point
    kFraction,  // in the digits after it
    kExponent,  // after 'e' or 'E'
    kExponentSign,
    kExponentDigits,
    kLiteral,  // in true, false or null
    kHopeless,
  };

  // The state after the value that just ended.
  State after_value() const { return depth_ == 0 ? State::kDone : State::kAfterValue; }
  // The state a value starts in at the byte c; kHopeless when no value starts with it.
  State start_value(char c);
  // start_value(c) for the byte c just taken, then on as far as the bytes up to `end` go:
  // through a number or a literal, or to the name in a new object.
  State value_from(char c, const char*& p, const char* end);
  // On through a number or literal from p (in that state), as far as the bytes go.
  State number(const char*& p, const char* end, State state);
  State literal(const char*& p, const char* end);
  // The state after a value that ended just before p: kDone at the top level; in an array
  // or object, the ',' or the closing bracket at p is taken (p moves on), with the '"' of
  // a name after a ','; otherwise (another byte, or the end of the bytes) kAfterValue,
  // with nothing taken.
  State follow_value(const char*& p, const char* end);
  State open(bool object);
  State close(bool object);
  bool in_object() const;

  State state_ = State::kValue;
  bool top_completes_ = false;         // the top-level value is an object, array or string
  bool name_ = false;                  // the string being read is a member name
  unsigned char depth_ = 0;            // open objects and arrays
  unsigned char hex_left_ = 0;         // hex digits still due in a \u escape
  const char* literal_ = nullptr;      // the rest of true, false or null still due
  std::uint64_t objects_[2] = {0, 0};  // bit d: the level d+1 container is an object
};

}  // namespace velmar_protocol
