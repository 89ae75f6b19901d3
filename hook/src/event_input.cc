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
#include "transport/clock.h"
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
constexpr transport::Deadline NO_DEADLINE = transport::Deadline::max();

// Waits until fd is readable, at most until `until`. false when the time ran out or the
// wait failed; the caller then stops reading. select(), not poll(): macOS's poll() does not
// work on devices such as a terminal (it reports POLLNVAL at once), and a terminal is what
// standard input is when an agent host leaves it open.
bool wait_readable(int fd, transport::Deadline until) {
  if (fd < 0 || fd >= FD_SETSIZE) return false;
  for (;;) {
    timeval timeout{};
    timeval* limit = nullptr;
    if (until != NO_DEADLINE) {
      const auto left = until - transport::monotonic_now();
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

// The first '"', '\\' or control character in [p, end), or end: the bytes a string's plain
// run stops at.
const char* next_string_special(const char* p, const char* end) {
  namespace jb = velmar_protocol::json_bytes;
  while (end - p >= 8) {
    const std::uint64_t m = jb::escape_mask(jb::load8(p));
    if (m != 0) return p + jb::first_marked(m);
    p += 8;
  }
  while (p != end && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20) ++p;
  return p;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hex(char c) {
  const char lower = static_cast<char>(c | 0x20);
  return is_digit(c) || (lower >= 'a' && lower <= 'f');
}

}  // namespace

void CompletenessScanner::feed(std::string_view bytes) {
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  while (p < end) {
    if (state_ == State::kString) {
      // Strings are most of a large event: on to the next byte that matters at once.
      p = next_string_special(p, end);
      if (p == end) return;
    }
    if (!step(*p++)) {
      state_ = State::kHopeless;
      return;
    }
  }
}

bool CompletenessScanner::open(bool object) {
  static_assert(velmar_protocol::MAX_DEPTH <= 2 * 64, "one bit per level in objects_");
  if (depth_ >= velmar_protocol::MAX_DEPTH) return false;
  std::uint64_t& word = objects_[depth_ / 64];
  const std::uint64_t bit = std::uint64_t{1} << (depth_ % 64);
  word = object ? word | bit : word & ~bit;
  ++depth_;
  state_ = object ? State::kObjectStart : State::kArrayStart;
  return true;
}

bool CompletenessScanner::close(bool object) {
  if (depth_ == 0) return false;
  const unsigned level = depth_ - 1u;
  const bool is_object = (objects_[level / 64] >> (level % 64)) & 1;
  if (is_object != object) return false;
  depth_ = static_cast<unsigned char>(level);
  end_value();
  return true;
}

bool CompletenessScanner::start_value(char c) {
  if (depth_ == 0) top_completes_ = c == '{' || c == '[' || c == '"';
  switch (c) {
    case '{': return open(true);
    case '[': return open(false);
    case '"':
      name_ = false;
      state_ = State::kString;
      return true;
    case '-': state_ = State::kMinus; return true;
    case '0': state_ = State::kZero; return true;
    case 't': literal_ = "rue"; state_ = State::kLiteral; return true;
    case 'f': literal_ = "alse"; state_ = State::kLiteral; return true;
    case 'n': literal_ = "ull"; state_ = State::kLiteral; return true;
    default:
      if (c >= '1' && c <= '9') {
        state_ = State::kInteger;
        return true;
      }
      return false;
  }
}

bool CompletenessScanner::step(char c) {
  const bool space = velmar_protocol::json_bytes::is_space(c);
  switch (state_) {
    case State::kValue:
      return space || start_value(c);
    case State::kArrayStart:
      if (c == ']') return close(false);
      return space || start_value(c);
    case State::kObjectStart:
    case State::kName:
      if (state_ == State::kObjectStart && c == '}') return close(true);
      if (c == '"') {
        name_ = true;
        state_ = State::kString;
        return true;
      }
      return space;
    case State::kColon:
      if (c == ':') {
        state_ = State::kValue;
        return true;
      }
      return space;
    case State::kAfterValue: {
      if (space) return true;
      const unsigned level = depth_ - 1u;
      const bool in_object = (objects_[level / 64] >> (level % 64)) & 1;
      if (c == ',') {
        state_ = in_object ? State::kName : State::kValue;
        return true;
      }
      if (c == '}' || c == ']') return close(c == '}');
      return false;
    }
    case State::kDone:
      return space;
    case State::kString:  // at the byte that ended a plain run
      if (c == '"') {
        if (name_) {
          state_ = State::kColon;
        } else {
          end_value();
        }
        return true;
      }
      if (c == '\\') {
        state_ = State::kEscape;
        return true;
      }
      return false;  // a control character
    case State::kEscape:
      switch (c) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          state_ = State::kString;
          return true;
        case 'u':
          hex_left_ = 4;
          state_ = State::kHex;
          return true;
        default:
          return false;
      }
    case State::kHex:
      if (!is_hex(c)) return false;
      if (--hex_left_ == 0) state_ = State::kString;
      return true;
    case State::kMinus:
      if (c == '0') {
        state_ = State::kZero;
        return true;
      }
      if (is_digit(c)) {
        state_ = State::kInteger;
        return true;
      }
      return false;
    case State::kZero:
    case State::kInteger:
      if (is_digit(c)) return state_ == State::kInteger;  // no digit after a leading 0
      if (c == '.') {
        state_ = State::kPoint;
        return true;
      }
      if (c == 'e' || c == 'E') {
        state_ = State::kExponent;
        return true;
      }
      end_value();
      return step(c);
    case State::kPoint:
      if (!is_digit(c)) return false;
      state_ = State::kFraction;
      return true;
    case State::kFraction:
      if (is_digit(c)) return true;
      if (c == 'e' || c == 'E') {
        state_ = State::kExponent;
        return true;
      }
      end_value();
      return step(c);
    case State::kExponent:
      if (c == '+' || c == '-') {
        state_ = State::kExponentSign;
        return true;
      }
      [[fallthrough]];
    case State::kExponentSign:
      if (!is_digit(c)) return false;
      state_ = State::kExponentDigits;
      return true;
    case State::kExponentDigits:
      if (is_digit(c)) return true;
      end_value();
      return step(c);
    case State::kLiteral:
      if (c != *literal_) return false;
      if (*++literal_ == '\0') end_value();
      return true;
    case State::kHopeless:
      return false;
  }
  return false;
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
  transport::Deadline grace_until = NO_DEADLINE;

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
          grace_until = transport::monotonic_now() + END_OF_INPUT_GRACE;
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
