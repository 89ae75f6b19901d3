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
