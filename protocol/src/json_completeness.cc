// Whether the bytes of a JSON text read so far are complete or can no longer become one.
#include "velmar_protocol/json_completeness.h"

#include "velmar_protocol/json.h"
#include "velmar_protocol/json_bytes.h"
#include "velmar_protocol/json_lexical.h"

namespace velmar_protocol {
namespace {

// Whitespace between tokens; the quick test keeps it off the path of other bytes.
bool is_space(char c) { return static_cast<unsigned char>(c) <= ' ' && json_bytes::is_space(c); }

bool is_hex(char c) { return internal::hex_digit(c) >= 0; }

}  // namespace

// Needs depth_ >= 1, since the subtraction would wrap at 0. The innermost open container is level
// depth_ - 1, and a set bit marks an object: at depth 66 that is level 65, bit 1 of objects_[1].
bool CompletenessScanner::in_object() const {
  const unsigned level = depth_ - 1u;
  return ((objects_[level / 64] >> (level % 64)) & 1) != 0;
}

CompletenessScanner::State CompletenessScanner::open(bool object) {
  static_assert(MAX_DEPTH <= 2 * 64, "one bit per level in objects_");
  if (depth_ >= MAX_DEPTH) return State::kHopeless;
  std::uint64_t& word = objects_[depth_ / 64];
  const std::uint64_t bit = std::uint64_t{1} << (depth_ % 64);
  // The bit is written for arrays too, because close() leaves the old one behind. In "[{},[" level
  // 1 is first an object and then an array.
  word = object ? word | bit : word & ~bit;
  ++depth_;
  return object ? State::kObjectStart : State::kArrayStart;
}

CompletenessScanner::State CompletenessScanner::close(bool object) {
  // The depth test comes first because in_object() needs an open container. In "[[1]}" the '}'
  // meets the outer array and makes the text hopeless.
  if (depth_ == 0 || in_object() != object) return State::kHopeless;
  --depth_;
  return after_value();
}

// Moves on from a finished value, taking at most a separator and, after a comma in an object, the
// quote that opens the next name. Any other byte stays at p, whitespace included, and feed()
// judges it in kAfterValue or kDone.
CompletenessScanner::State CompletenessScanner::follow_value(const char*& p, const char* end) {
  if (depth_ == 0) return State::kDone;
  if (p == end) return State::kAfterValue;
  const char c = *p;
  if (c == ',') {
    ++p;
    if (!in_object()) return State::kValue;
    // kName rather than kObjectStart, so that a '}' after the comma, as in {"a":1,}, is refused.
    if (p == end || *p != '"') return State::kName;
    ++p;
    name_ = true;
    return State::kString;
  }
  if (c == '}' || c == ']') {
    ++p;
    return close(c == '}');
  }
  return State::kAfterValue;
}

CompletenessScanner::State CompletenessScanner::start_value(char c) {
  // Only a value that opens at depth 0 sets this, so it must run before open() raises depth_.
  // Containers and strings show their own end; a number or literal at the top does not.
  if (depth_ == 0) top_completes_ = c == '{' || c == '[' || c == '"';
  switch (c) {
    case '{': return open(true);
    case '[': return open(false);
    case '"': name_ = false; return State::kString;
    case '-': return State::kMinus;
    case '0': return State::kZero;
    // literal_ points at the letters still to come. It is a member so that a literal cut between
    // two pieces resumes where it stopped: after "fal" it points at "se".
    case 't': literal_ = "rue"; return State::kLiteral;
    case 'f': literal_ = "alse"; return State::kLiteral;
    case 'n': literal_ = "ull"; return State::kLiteral;
    default: return c >= '1' && c <= '9' ? State::kInteger : State::kHopeless;
  }
}

// Starts the value whose first byte c the caller has already taken, with p just past it, and reads
// on as far as the token allows. An object's first name is entered here directly when its quote
// follows the brace.
CompletenessScanner::State CompletenessScanner::value_from(char c, const char*& p,
                                                           const char* end) {
  State state = start_value(c);
  switch (state) {
    case State::kObjectStart:
      if (p != end && *p == '"') {
        ++p;
        name_ = true;
        state = State::kString;
      }
      return state;
    case State::kLiteral: return literal(p, end);
    case State::kMinus:
    case State::kZero:
    case State::kInteger: return number(p, end, state);
    default: return state;
  }
}

// Runs the number grammar from any of its states, so a number split between pieces resumes here.
// For "1.5e3," after the 1, the states are kPoint, kFraction, kExponent and kExponentDigits, and
// then the comma goes to follow_value().
CompletenessScanner::State CompletenessScanner::number(const char*& p, const char* end,
                                                       State state) {
  for (;;) {
    switch (state) {
      case State::kInteger:
      case State::kFraction:
      case State::kExponentDigits:
        p = internal::skip_digits(p, end);
        break;
      default: break;
    }
    // The next piece may bring more digits, so the end of the bytes does not end the number.
    if (p == end) return state;
    const char c = *p;
    switch (state) {
      case State::kMinus:
        state = c == '0'                ? State::kZero
                : internal::is_digit(c) ? State::kInteger
                                        : State::kHopeless;
        break;
      case State::kPoint:
        state = internal::is_digit(c) ? State::kFraction : State::kHopeless;
        break;
      case State::kExponent:
        state = c == '+' || c == '-'    ? State::kExponentSign
                : internal::is_digit(c) ? State::kExponentDigits
                                        : State::kHopeless;
        break;
      case State::kExponentSign:
        state = internal::is_digit(c) ? State::kExponentDigits : State::kHopeless;
        break;
      default:  // kZero, kInteger, kFraction, kExponentDigits: at the byte after the digits
        if (state == State::kZero && internal::is_digit(c)) return State::kHopeless;  // as in "01"
        // A second point, as in "1.2.3", or a second exponent reaches the last branch instead.
        // follow_value() leaves that byte in place, and the next pass of feed() refuses it.
        if (c == '.' && (state == State::kZero || state == State::kInteger)) {
          state = State::kPoint;
        } else if ((c == 'e' || c == 'E') && state != State::kExponentDigits) {
          state = State::kExponent;
        } else {
          return follow_value(p, end);  // the number is over; the byte after it is looked at
        }
        break;
    }
    if (state == State::kHopeless) return state;
    ++p;
  }
}

// Matches the rest of the literal. The loop tests for the end of the word before the end of the
// bytes, so a piece ending exactly on the last letter finishes the literal.
CompletenessScanner::State CompletenessScanner::literal(const char*& p, const char* end) {
  for (; *literal_ != '\0'; ++p, ++literal_) {
    if (p == end) return State::kLiteral;
    if (*p != *literal_) return State::kHopeless;
  }
  return follow_value(p, end);
}

// Advances the state machine over one piece, which may end anywhere, even inside an escape. What
// must outlast the call is in members: state_, the nesting, name_, literal_ and hex_left_. Once
// the state is kHopeless the loop no longer runs, so later pieces change nothing.
void CompletenessScanner::feed(std::string_view bytes) {
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  State state = state_;
  // Each pass takes at least one byte, or changes the state without taking the byte (a
  // number ends at the byte after it, which the next pass looks at again).
  while (p != end && state != State::kHopeless) {
    const char c = *p;
    switch (state) {
      case State::kString:
        // Strings are most of a large event: on to the next byte that matters at once, and
        // the common escapes are taken here too, without a pass of their own.
        for (;;) {
          p = json_bytes::next_quote_backslash_or_control(p, end);
          if (p == end) break;
          const char stop = *p++;
          if (stop == '"') {
            // Compact text goes on from here without a pass of its own for each token: a
            // name's ':' and its value, and after a value the ',' and the next name.
            if (!name_) {
              // This can take a comma and the next name's quote, returning kString with name_ set;
              // the test below then stays in this loop.
              state = follow_value(p, end);
            } else if (p == end || *p != ':') {
              // The byte is not taken; the kColon pass skips whitespace and refuses anything but a
              // colon.
              state = State::kColon;
            } else if (++p == end) {
              state = State::kValue;
            } else if (*p == '"') {
              ++p;
              name_ = false;
              continue;
            } else if (is_space(*p)) {
              state = State::kValue;
            } else {
              const char first = *p++;
              state = value_from(first, p, end);
            }
            if (state == State::kString) continue;
            break;
          }
          if (stop != '\\') {
            state = State::kHopeless;  // a control character
            break;
          }
          if (p == end) {
            // The kEscape case finishes an escape cut here, so both places must accept the same
            // letters.
            state = State::kEscape;
            break;
          }
          const char escaped = *p++;
          if (escaped == 'n' || escaped == '"' || escaped == '\\' || escaped == 't' ||
              escaped == '/' || escaped == 'r' || escaped == 'b' || escaped == 'f') {
            continue;
          }
          if (escaped == 'u') {
            hex_left_ = 4;
            state = State::kHex;
          } else {
            state = State::kHopeless;
          }
          break;
        }
        break;
      case State::kValue:
        ++p;
        if (is_space(c)) break;
        if (c == '"') {
          // The most common values, without more calls.
          if (depth_ == 0) top_completes_ = true;
          name_ = false;
          // Numbers at the top are left to value_from(), which clears top_completes_ through
          // start_value().
          state = State::kString;
        } else if (c >= '1' && c <= '9' && depth_ != 0) {
          p = internal::skip_digits(p, end);
          // A plain integer before a separator is finished here. For the rest, such as "12.5",
          // number() takes over at the byte after the digits.
          state = p != end && (*p == ',' || *p == '}' || *p == ']')
                      ? follow_value(p, end)
                      : number(p, end, State::kInteger);
        } else {
          state = value_from(c, p, end);
        }
        break;
      case State::kArrayStart:
        ++p;
        // The ']' is accepted only directly after '['. After a comma the state is kValue, where
        // "[1,]" is refused.
        if (!is_space(c)) state = c == ']' ? close(false) : value_from(c, p, end);
        break;
      case State::kObjectStart:
      case State::kName:
        ++p;
        // Whitespace keeps the state, so "{ }" can still close as an empty object.
        if (is_space(c)) break;
        if (c == '"') {
          name_ = true;
          state = State::kString;
        } else {
          state = c == '}' && state == State::kObjectStart ? close(true) : State::kHopeless;
        }
        break;
      case State::kColon:
        ++p;
        if (!is_space(c)) state = c == ':' ? State::kValue : State::kHopeless;
        break;
      case State::kAfterValue:
        if (is_space(c)) {
          ++p;
        } else {
          // The returned state alone cannot show whether c was taken, since kAfterValue is also
          // the answer for a byte left in place; the pointer can.
          const char* const at = p;
          state = follow_value(p, end);
          if (p == at) state = State::kHopeless;  // c was not taken: it cannot stand here
        }
        break;
      case State::kDone:
        ++p;
        // A finished top-level value allows only whitespace after it, so "{} x" turns hopeless at
        // the x.
        if (!is_space(c)) state = State::kHopeless;
        break;
      case State::kEscape:
        ++p;
        switch (c) {
          case '"':
          case '\\':
          case '/':
          case 'b':
          case 'f':
          case 'n':
          case 'r':
          case 't': state = State::kString; break;
          case 'u':
            hex_left_ = 4;
            state = State::kHex;
            break;
          default: state = State::kHopeless;
        }
        break;
      case State::kHex:
        ++p;
        if (!is_hex(c)) {
          state = State::kHopeless;
        } else if (--hex_left_ == 0) {
          state = State::kString;
        }
        break;
      case State::kMinus:
      case State::kZero:
      case State::kInteger:
      case State::kPoint:
      case State::kFraction:
      case State::kExponent:
      case State::kExponentSign:
      case State::kExponentDigits: state = number(p, end, state); break;
      case State::kLiteral: state = literal(p, end); break;
      case State::kHopeless: break;
    }
  }
  state_ = state;
}

}  // namespace velmar_protocol
