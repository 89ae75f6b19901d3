// Reading the agent's event from standard input.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace relay {

// After the input holds one complete value, the end of input is awaited this long at most.
constexpr std::chrono::milliseconds END_OF_INPUT_GRACE{100};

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

// The bytes read, in one buffer that grows geometrically without being zero-filled. Small
// inputs live in memory from malloc (grown by realloc); from LARGE_INPUT_BYTES on, in a
// large buffer (see large_buffer.h) whose pages cost far fewer faults to fill.
//
// The buffer keeps FRONT_ROOM free bytes before the bytes read, and whatever room it has
// after them: something made from the input, such as the request, can be written over it
// in place instead of into fresh memory.
class EventBytes {
 public:
  EventBytes() = default;
  EventBytes(EventBytes&& other) noexcept;
  EventBytes& operator=(EventBytes&& other) noexcept;
  EventBytes(const EventBytes&) = delete;
  EventBytes& operator=(const EventBytes&) = delete;
  ~EventBytes();

  std::string_view view() const { return {data_, size_}; }

  // The whole buffer: FRONT_ROOM bytes, the bytes read, then room_after() bytes.
  char* buffer() { return data_ == nullptr ? nullptr : data_ - FRONT_ROOM; }
  std::size_t room_after() const { return capacity_ - size_; }
  // Grows the room after the bytes read to at least n bytes; false when out of memory.
  bool make_room_after(std::size_t n) { return reserve(size_ + n); }

  // Room for more input after the bytes read: a step that suits how the bytes came so
  // far, or, when the memory for it is not there, smaller ones, down to a quarter of what
  // is held. false when even that fails. `capacity` is the first room wanted, when empty.
  bool grow_for_input(std::size_t capacity);
  // Where the next input goes: room_after() bytes from here.
  char* end() { return data_ + size_; }
  // Takes n bytes written at end() as read.
  void add_read(std::size_t n) { size_ += n; }

  static constexpr std::size_t FRONT_ROOM = 16 * 1024;

 private:
  // Room for at least `capacity` bytes, the bytes read so far kept; false when out of memory.
  bool reserve(std::size_t capacity);
  void release();

  char* data_ = nullptr;  // FRONT_ROOM bytes into the allocation
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;  // from data_ on
  bool large_ = false;        // data_ comes from allocate_large
};

// From this size on, the input goes into a large buffer: on huge pages, filling it costs
// less than faulting in this much memory 4 KiB at a time.
constexpr std::size_t LARGE_INPUT_BYTES = std::size_t{32} << 10;

// Reads fd to its end. Some agent hosts write the event and never close the pipe: once
// the bytes read so far hold one complete top-level object, array or string followed
// only by whitespace, the end is awaited at most END_OF_INPUT_GRACE more, then what was
// read is taken as the whole input. Nothing on a read error, and nothing as soon as a
// pipe's or device's bytes can no longer become one JSON text (an endless stream of
// garbage is not read on until memory runs out). A regular file is read whole.
std::optional<EventBytes> read_event(int fd);

}  // namespace relay
