// Output that never waits for its reader.
#include "output.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "quiet_thread.h"
#include "velmar_posix/write_all.h"

namespace monitor {
namespace {

using Clock = std::chrono::steady_clock;

// The writer writes in pieces of this size, so that the end can see a slow reader still
// taking a record.
constexpr std::size_t WRITE_PIECE_BYTES = 64 * 1024;

}  // namespace

// One record or drop note in the queue, and how many records it stands for: 1, a note's
// count of dropped ones, or 0 (text that counts nothing).
struct Entry {
  std::string bytes;
  std::uint64_t records = 0;
  bool oversize = false;
};

// Between put() on the serving thread and the writer: the entries waiting, the one being
// written, and how far the stream is out.
struct Output::Shared {
  explicit Shared(int out) : fd(out) {}
  const int fd;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Entry> pending;       // queued, not yet taken by the writer
  std::size_t pending_bytes = 0;   // their size
  std::size_t in_flight = 0;       // bytes of the entry being written
  std::size_t oversize_bytes = 0;  // of entries larger than the buffer, queued or in flight
  std::uint64_t written = 0;       // stream position written out (whole entries)
  Clock::time_point progress;      // when the writer last wrote a piece
  bool closing = false;            // the owner is gone: the writer ends when idle
  bool broken = false;             // a write failed: the rest is discarded
  bool paused = false;             // nothing is taken while set
  bool halted = false;             // finish(): no new entry is taken
};

namespace {

// Writes `bytes` piece by piece, noting each piece's time; false when a write failed.
bool write_pieces(Output::Shared& shared, std::string_view bytes) {
  while (!bytes.empty()) {
    const std::string_view piece = bytes.substr(0, WRITE_PIECE_BYTES);
    if (!velmar_posix::write_all(shared.fd, piece)) return false;
    bytes.remove_prefix(piece.size());
    std::lock_guard lock(shared.mutex);
    shared.progress = Clock::now();
    shared.changed.notify_all();
  }
  return true;
}

void* write_loop(void* arg) {
  // The thread's own reference: the owner may go away while a write is stuck.
  std::shared_ptr<Output::Shared> shared(
      std::move(*static_cast<std::shared_ptr<Output::Shared>*>(arg)));
  delete static_cast<std::shared_ptr<Output::Shared>*>(arg);
  Entry entry;
  for (;;) {
    {
      std::unique_lock lock(shared->mutex);
      shared->written += entry.bytes.size();
      shared->in_flight = 0;
      if (entry.oversize) shared->oversize_bytes -= entry.bytes.size();
      entry = Entry();
      shared->changed.notify_all();
      shared->changed.wait(lock, [&] {
        return (!shared->pending.empty() && !shared->paused && !shared->halted) || shared->closing;
      });
      if (shared->pending.empty() || shared->halted) return nullptr;
      entry = std::move(shared->pending.front());
      shared->pending.pop_front();
      shared->pending_bytes -= entry.bytes.size();
      shared->in_flight = entry.bytes.size();
      shared->progress = Clock::now();
      if (shared->broken) continue;  // counted as written, never shown
    }
    // An output that is gone is no reason to stop serving: the rest is discarded.
    if (!write_pieces(*shared, entry.bytes)) {
      std::lock_guard lock(shared->mutex);
      shared->broken = true;
    }
  }
}

}  // namespace

Output::Output(int fd, DropNote note, std::size_t capacity)
    : shared_(std::make_shared<Shared>(fd)), note_(std::move(note)), capacity_(capacity) {
  auto* arg = new std::shared_ptr<Shared>(shared_);
  threaded_ = start_quiet_thread(write_loop, arg);
  if (!threaded_) delete arg;
}

Output::~Output() {
  std::lock_guard lock(shared_->mutex);
  shared_->closing = true;
  shared_->changed.notify_all();
}

std::optional<std::uint64_t> Output::put(std::string_view record) {
  std::string note;
  if (dropped_ > 0 && note_) note = note_(dropped_);
  if (!threaded_) {
    const std::string text = note + std::string(record);
    static_cast<void>(velmar_posix::write_all(shared_->fd, text));
    queued_ += text.size();
    std::lock_guard lock(shared_->mutex);
    shared_->written = queued_;
    dropped_ = 0;
    return queued_;
  }
  std::lock_guard lock(shared_->mutex);
  // Records larger than the buffer have their own room: the others queue behind them.
  const std::size_t used = shared_->pending_bytes + shared_->in_flight - shared_->oversize_bytes;
  const std::size_t size = note.size() + record.size();
  const bool oversize = size > capacity_;
  if (oversize ? shared_->oversize_bytes > 0 && shared_->oversize_bytes + size > OVERSIZE_BYTES
               : used + size > capacity_) {
    ++dropped_;
    return std::nullopt;
  }
  if (!note.empty()) {
    shared_->pending_bytes += note.size();
    queued_ += note.size();
    shared_->pending.push_back({std::move(note), dropped_, false});
  }
  shared_->pending_bytes += record.size();
  queued_ += record.size();
  shared_->pending.push_back({std::string(record), 1, oversize});
  if (oversize) shared_->oversize_bytes += record.size();
  shared_->changed.notify_all();
  dropped_ = 0;
  return queued_;
}

void Output::pause(bool paused) {
  std::lock_guard lock(shared_->mutex);
  shared_->paused = paused;
  shared_->changed.notify_all();
}

std::uint64_t Output::written() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->written;
}

bool Output::drain(std::chrono::steady_clock::time_point deadline) {
  return wait_written(queued_, deadline);
}

bool Output::wait_written(std::uint64_t position, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(shared_->mutex);
  return shared_->changed.wait_until(lock, deadline, [&] { return shared_->written >= position; });
}

void Output::finish(std::chrono::steady_clock::time_point deadline) {
  if (!threaded_) return;  // everything went out at once
  static_cast<void>(drain(deadline));
  std::unique_lock lock(shared_->mutex);
  shared_->halted = true;
  shared_->paused = false;
  // The record being written goes out whole while its reader takes it.
  const Clock::time_point latest = Clock::now() + FINISH_RECORD_TIME;
  while (shared_->in_flight > 0 && !shared_->closing) {
    const Clock::time_point until = std::min(shared_->progress + READER_STALL_TIME, latest);
    if (Clock::now() >= until) return;  // the reader stopped in the middle of a record
    shared_->changed.wait_until(lock, until);
  }
  std::uint64_t unwritten = dropped_;
  for (const Entry& entry : shared_->pending) unwritten += entry.records;
  shared_->oversize_bytes = 0;
  shared_->pending.clear();
  shared_->pending_bytes = 0;
  dropped_ = 0;
  if (unwritten == 0 || !note_ || shared_->broken) return;
  std::string note = note_(unwritten);
  const std::size_t size = note.size();
  shared_->pending.push_back({std::move(note), unwritten, false});
  shared_->pending_bytes = size;
  queued_ = shared_->written + size;
  shared_->halted = false;
  shared_->changed.notify_all();
  const Clock::time_point note_deadline = Clock::now() + READER_STALL_TIME;
  shared_->changed.wait_until(lock, note_deadline, [&] { return shared_->written >= queued_; });
  shared_->halted = true;
}

}  // namespace monitor
