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

// Records larger than the buffer wait for it to empty; this many bytes of them may wait.
constexpr std::size_t OVERSIZE_BYTES = 32 << 20;

// At the end: how long the record being written may take to go out whole, and how long
// the reader may take nothing before the monitor ends without it.
constexpr std::chrono::seconds FINISH_RECORD_TIME{10};
constexpr std::chrono::seconds READER_STALL_TIME{1};

class Output {
 public:
  // The record that tells how many were dropped, put in front of the next one that fits,
  // and last at finish().
  using DropNote = std::function<std::string(std::uint64_t dropped)>;

  // Writes to `fd`, which stays open and is not closed here. Without a writer thread (the
  // system refused one) put() writes at once, as a plain program would.
  Output(int fd, DropNote note, std::size_t capacity = OUTPUT_BUFFER_BYTES);
  ~Output();  // never waits: a writer still stuck in a write is left to the process's end
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Queues `record` whole (after the drop note, if records were dropped since the last
  // note), or drops it and counts it when the buffer has no room for it. A record larger
  // than the whole buffer is taken while OVERSIZE_BYTES of such records are not reached
  // (the first one always): it goes out whole once what is before it is written, and the
  // records after it queue behind it in the buffer. Gives the
  // position in the stream just past the record, or nothing when it was dropped.
  std::optional<std::uint64_t> put(std::string_view record);

  // Bytes of the stream written out so far (or given up on, when the output is gone).
  std::uint64_t written() const;

  // Waits until everything queued is written or `deadline` passes; true when written.
  bool drain(std::chrono::steady_clock::time_point deadline);
  // Waits until the stream is written up to `position` or `deadline` passes.
  bool wait_written(std::uint64_t position, std::chrono::steady_clock::time_point deadline);

  // The end of the stream: writes what is queued until `deadline`, then no new record is
  // started; the one being written is finished while its reader takes it (at most
  // FINISH_RECORD_TIME, and until the reader takes nothing for READER_STALL_TIME). Then,
  // when any record was not written (dropped, or still queued), the drop note with their
  // number goes last. The stream ends after a whole record unless its reader stopped
  // reading in the middle of one.
  void finish(std::chrono::steady_clock::time_point deadline);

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
