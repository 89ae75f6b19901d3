// Output that never waits for its reader: what is shown goes into a bounded buffer that a
// thread of its own writes out, so a pipe nobody reads (a pager left alone, Ctrl-S in a
// terminal, a slow consumer of --json) delays no answer and no signal.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace monitor {

// What may wait in the buffer; beyond it whole records are dropped and counted.
constexpr std::size_t OUTPUT_BUFFER_BYTES = 1 << 20;

class Output {
 public:
  // The record that tells how many were dropped, put in front of the next one that fits.
  using DropNote = std::function<std::string(std::uint64_t dropped)>;

  // Writes to `fd`, which stays open and is not closed here. Without a writer thread (the
  // system refused one) put() writes at once, as a plain program would.
  Output(int fd, DropNote note, std::size_t capacity = OUTPUT_BUFFER_BYTES);
  ~Output();  // never waits: a writer still stuck in a write is left to the process's end
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Queues `record` whole (after the drop note, if records were dropped since the last
  // note), or drops it and counts it when it does not fit. Gives the position in the
  // stream just past the record, or nothing when it was dropped.
  std::optional<std::uint64_t> put(std::string_view record);

  // Bytes of the stream written out so far (or given up on, when the output is gone).
  std::uint64_t written() const;

  // Waits until everything queued is written or `deadline` passes; true when written.
  bool drain(std::chrono::steady_clock::time_point deadline);
  // Waits until the stream is written up to `position` or `deadline` passes.
  bool wait_written(std::uint64_t position, std::chrono::steady_clock::time_point deadline);

  std::uint64_t dropped() const { return dropped_; }

  // While paused nothing is written (a pager has the terminal); put() still queues.
  void pause(bool paused);

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  DropNote note_;
  std::size_t capacity_;
  std::uint64_t dropped_ = 0;  // since the last note
  std::uint64_t queued_ = 0;   // stream position after the last record queued
  bool threaded_ = false;
};

}  // namespace monitor
