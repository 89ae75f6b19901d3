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
#include "velmar_protocol/json_completeness.h"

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

  velmar_protocol::CompletenessScanner scanner;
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
