// Reading the agent's event from standard input.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

namespace relay {

// After the input holds one complete value, the end of input is awaited this long at most.
constexpr std::chrono::milliseconds END_OF_INPUT_GRACE{100};

// Tells, byte by byte, whether the bytes seen so far are one complete top-level JSON
// object, array or string followed only by whitespace. It tracks only nesting and
// strings, not the grammar: the JSON reader still decides whether the text is valid.
// Feeding is incremental; every byte is looked at once.
class CompletenessScanner {
 public:
  void feed(std::string_view bytes);

  // One whole object, array or string, then nothing but space, tab, line feed or
  // carriage return. Never true again once anything else follows the value.
  bool complete() const { return phase_ == Phase::kAfterValue; }

 private:
  enum class Phase { kBeforeValue, kInValue, kAfterValue, kNever };

  Phase phase_ = Phase::kBeforeValue;
  std::size_t depth_ = 0;  // open objects and arrays
  bool in_string_ = false;
  bool escape_ = false;  // the previous byte in a string was an unescaped backslash
};

// The bytes read, in one buffer from malloc that grows by realloc, so that a large event
// is neither zero-filled nor copied on its way in.
class EventBytes {
 public:
  EventBytes() = default;
  std::string_view view() const { return {data_.get(), size_}; }

 private:
  friend std::optional<EventBytes> read_event(int fd);
  struct Free {
    void operator()(char* p) const { std::free(p); }
  };
  std::unique_ptr<char, Free> data_;
  std::size_t size_ = 0;
};

// Reads fd to its end. Some agent hosts write the event and never close the pipe: once
// the bytes read so far hold one complete top-level object, array or string followed
// only by whitespace, the end is awaited at most END_OF_INPUT_GRACE more, then what was
// read is taken as the whole input. Nothing on a read error.
std::optional<EventBytes> read_event(int fd);

}  // namespace relay
