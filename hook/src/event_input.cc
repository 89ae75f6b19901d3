// Reading the agent's event from standard input.
#include "event_input.h"

#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "large_buffer.h"
#include "velmar_posix/clock.h"
#include "velmar_protocol/json.h"
#include "velmar_protocol/json_bytes.h"

namespace relay {
namespace {

// First buffer for a pipe or terminal; an event of a few KiB fits at once.
constexpr std::size_t INITIAL_BUFFER_BYTES = 16 * 1024;
// Room after a regular file's bytes.
constexpr std::size_t FILE_ROOM_AFTER = 1024;
// Once a pipe's input has filled a large buffer, it gets room for any likely event at
// once: untouched memory costs nothing, while growing step by step would copy the event
// each time and hold it twice while copying.
constexpr std::size_t RESERVED_INPUT_BYTES = std::size_t{64} << 20;

// No end-of-input grace running: reads may wait without limit.
constexpr velmar_posix::Deadline NO_DEADLINE = velmar_posix::Deadline::max();

// Waits until fd is readable, at most until `until`. false when the time ran out or the
// wait failed; the caller then stops reading. select(), not poll(): macOS's poll() does not
// work on devices such as a terminal (it reports POLLNVAL at once), and a terminal is what
// standard input is when an agent host leaves it open.
bool wait_readable(int fd, velmar_posix::Deadline until) {
  if (fd < 0 || fd >= FD_SETSIZE) return false;
  for (;;) {
    timeval timeout{};
    timeval* limit = nullptr;
    if (until != NO_DEADLINE) {
      const auto left = until - velmar_posix::monotonic_now();
      if (left <= left.zero()) return false;
      // Round up, so that the wait never ends before the deadline.
      const auto micros = (left.count() + 999) / 1000;
      timeout.tv_sec = static_cast<decltype(timeout.tv_sec)>(micros / 1'000'000);
      timeout.tv_usec = static_cast<decltype(timeout.tv_usec)>(micros % 1'000'000);
      limit = &timeout;
    }
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(fd, &readable);
    const int r = ::select(fd + 1, &readable, nullptr, nullptr, limit);
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

}  // namespace

EventBytes::EventBytes(EventBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      large_(std::exchange(other.large_, false)) {}

EventBytes& EventBytes::operator=(EventBytes&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    large_ = std::exchange(other.large_, false);
  }
  return *this;
}

EventBytes::~EventBytes() { release(); }

void EventBytes::release() {
  if (large_) {
    free_large(buffer(), FRONT_ROOM + capacity_);
  } else {
    std::free(buffer());
  }
  data_ = nullptr;
  size_ = capacity_ = 0;
  large_ = false;
}

bool EventBytes::reserve(std::size_t capacity) {
  if (capacity <= capacity_) return true;
  if (capacity < LARGE_INPUT_BYTES) {
    char* p = static_cast<char*>(std::realloc(buffer(), FRONT_ROOM + capacity));
    if (p == nullptr) return false;
    data_ = p + FRONT_ROOM;
    capacity_ = capacity;
    return true;
  }
  // All of the large buffer is used, so that growing within it costs nothing.
  const std::size_t total = large_size(FRONT_ROOM + capacity);
  char* p = allocate_large(total);
  if (p == nullptr) return false;
  if (size_ > 0) std::memcpy(p + FRONT_ROOM, data_, size_);
  const std::size_t size = size_;
  release();
  data_ = p + FRONT_ROOM;
  size_ = size;
  capacity_ = total - FRONT_ROOM;
  large_ = true;
  return true;
}

bool EventBytes::grow_for_input(std::size_t capacity) {
  if (capacity_ == 0) return reserve(capacity);
  const std::size_t size = size_;
  // A large buffer that is full gets RESERVED_INPUT_BYTES at once; smaller ones, and any
  // buffer when that memory is not there, grow geometrically.
  const std::size_t preferred = large_ ? std::max(2 * size, RESERVED_INPUT_BYTES) : 2 * size;
  for (const std::size_t next : {preferred, 2 * size, size + size / 2, size + size / 4}) {
    if (next > size && reserve(next)) return true;
  }
  return false;
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whitespace between tokens; the quick test keeps it off the path of other bytes.
bool is_space(char c) {
  return static_cast<unsigned char>(c) <= ' ' && velmar_protocol::json_bytes::is_space(c);
}

bool is_hex(char c) {
  const char lower = static_cast<char>(c | 0x20);
  return is_digit(c) || (lower >= 'a' && lower <= 'f');
}

}  // namespace

bool CompletenessScanner::in_object() const {
  const unsigned level = depth_ - 1u;
  return ((objects_[level / 64] >> (level % 64)) & 1) != 0;
}

CompletenessScanner::State CompletenessScanner::open(bool object) {
  static_assert(velmar_protocol::MAX_DEPTH <= 2 * 64, "one bit per level in objects_");
  if (depth_ >= velmar_protocol::MAX_DEPTH) return State::kHopeless;
  std::uint64_t& word = objects_[depth_ / 64];
  const std::uint64_t bit = std::uint64_t{1} << (depth_ % 64);
  word = object ? word | bit : word & ~bit;
  ++depth_;
  return object ? State::kObjectStart : State::kArrayStart;
}

CompletenessScanner::State CompletenessScanner::close(bool object) {
  if (depth_ == 0 || in_object() != object) return State::kHopeless;
  --depth_;
  return after_value();
}

CompletenessScanner::State CompletenessScanner::follow_value(const char*& p, const char* end) {
  if (depth_ == 0) return State::kDone;
  if (p == end) return State::kAfterValue;
  const char c = *p;
  if (c == ',') {
    ++p;
    if (!in_object()) return State::kValue;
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
  if (depth_ == 0) top_completes_ = c == '{' || c == '[' || c == '"';
  switch (c) {
    case '{': return open(true);
    case '[': return open(false);
    case '"': name_ = false; return State::kString;
    case '-': return State::kMinus;
    case '0': return State::kZero;
    case 't': literal_ = "rue"; return State::kLiteral;
    case 'f': literal_ = "alse"; return State::kLiteral;
    case 'n': literal_ = "ull"; return State::kLiteral;
    default: return c >= '1' && c <= '9' ? State::kInteger : State::kHopeless;
  }
}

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

CompletenessScanner::State CompletenessScanner::number(const char*& p, const char* end,
                                                       State state) {
  for (;;) {
    switch (state) {
      case State::kInteger:
      case State::kFraction:
      case State::kExponentDigits:
        while (p != end && is_digit(*p)) ++p;
        break;
      default: break;
    }
    if (p == end) return state;
    const char c = *p;
    switch (state) {
      case State::kMinus:
        state = c == '0' ? State::kZero : is_digit(c) ? State::kInteger : State::kHopeless;
        break;
      case State::kPoint: state = is_digit(c) ? State::kFraction : State::kHopeless; break;
      case State::kExponent:
        state = c == '+' || c == '-' ? State::kExponentSign
                : is_digit(c)        ? State::kExponentDigits
                                     : State::kHopeless;
        break;
      case State::kExponentSign:
        state = is_digit(c) ? State::kExponentDigits : State::kHopeless;
        break;
      default:  // kZero, kInteger, kFraction, kExponentDigits: at the byte after the digits
        if (state == State::kZero && is_digit(c)) return State::kHopeless;  // as in "01"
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

CompletenessScanner::State CompletenessScanner::literal(const char*& p, const char* end) {
  for (; *literal_ != '\0'; ++p, ++literal_) {
    if (p == end) return State::kLiteral;
    if (*p != *literal_) return State::kHopeless;
  }
  return follow_value(p, end);
}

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
          p = velmar_protocol::json_bytes::next_quote_backslash_or_control(p, end);
          if (p == end) break;
          const char stop = *p++;
          if (stop == '"') {
            // Compact text goes on from here without a pass of its own for each token: a
            // name's ':' and its value, and after a value the ',' and the next name.
            if (!name_) {
              state = follow_value(p, end);
            } else if (p == end || *p != ':') {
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
          state = State::kString;
        } else if (c >= '1' && c <= '9' && depth_ != 0) {
          while (p != end && is_digit(*p)) ++p;
          state = p != end && (*p == ',' || *p == '}' || *p == ']')
                      ? follow_value(p, end)
                      : number(p, end, State::kInteger);
        } else {
          state = value_from(c, p, end);
        }
        break;
      case State::kArrayStart:
        ++p;
        if (!is_space(c)) state = c == ']' ? close(false) : value_from(c, p, end);
        break;
      case State::kObjectStart:
      case State::kName:
        ++p;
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
          const char* const at = p;
          state = follow_value(p, end);
          if (p == at) state = State::kHopeless;  // c was not taken: it cannot stand here
        }
        break;
      case State::kDone:
        ++p;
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

std::optional<EventBytes> read_event(int fd) {
  struct stat st {};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  std::size_t capacity = INITIAL_BUFFER_BYTES;
  if (regular && st.st_size > 0) {
    // Room after the file's bytes: the end shows without growing the buffer, and what is
    // written over them in place may end a little later than they do.
    capacity = static_cast<std::size_t>(st.st_size) + FILE_ROOM_AFTER;
  }

  EventBytes bytes;

  CompletenessScanner scanner;
  // Set while the input holds one complete value: the end of input is awaited until then.
  velmar_posix::Deadline grace_until = NO_DEADLINE;

  for (;;) {
    if (bytes.room_after() == 0 && !bytes.grow_for_input(capacity)) return std::nullopt;
    if (grace_until != NO_DEADLINE && !wait_readable(fd, grace_until)) break;

    const ssize_t n = ::read(fd, bytes.end(), bytes.room_after());
    if (n > 0) {
      if (!regular) {
        // A regular file always ends; only pipes and terminals can be left open.
        scanner.feed(std::string_view(bytes.end(), static_cast<std::size_t>(n)));
        // Reading on could only end in the same parse failure, or never end at all.
        if (scanner.hopeless()) return std::nullopt;
        if (!scanner.complete()) {
          grace_until = NO_DEADLINE;
        } else if (grace_until == NO_DEADLINE) {
          grace_until = velmar_posix::monotonic_now() + END_OF_INPUT_GRACE;
        }
      }
      bytes.add_read(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // A non-blocking descriptor: wait for it here rather than spin.
      if (wait_readable(fd, grace_until)) continue;
      if (grace_until != NO_DEADLINE) break;
      return std::nullopt;
    }
    return std::nullopt;
  }
  return bytes;
}

}  // namespace relay
