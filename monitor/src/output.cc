// Output that never waits for its reader.
#include "output.h"

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <utility>

#include "velmar_posix/write_all.h"

namespace monitor {

// Between put() on the serving thread and the writer: the bytes waiting, the bytes being
// written, and how far the stream is out.
struct Output::Shared {
  explicit Shared(int out) : fd(out) {}
  const int fd;
  std::mutex mutex;
  std::condition_variable changed;
  std::string pending;        // queued, not yet taken by the writer
  std::size_t in_flight = 0;  // taken by the writer, being written
  std::uint64_t written = 0;  // stream position written out
  bool closing = false;       // the owner is gone: the writer ends when idle
  bool broken = false;        // a write failed: the rest is discarded
  bool paused = false;        // nothing is taken while set
};

namespace {

void* write_loop(void* arg) {
  // The thread's own reference: the owner may go away while a write is stuck.
  std::shared_ptr<Output::Shared> shared(
      std::move(*static_cast<std::shared_ptr<Output::Shared>*>(arg)));
  delete static_cast<std::shared_ptr<Output::Shared>*>(arg);
  std::string chunk;
  for (;;) {
    {
      std::unique_lock lock(shared->mutex);
      shared->written += chunk.size();
      shared->in_flight = 0;
      chunk.clear();
      shared->changed.notify_all();
      shared->changed.wait(
          lock, [&] { return (!shared->pending.empty() && !shared->paused) || shared->closing; });
      if (shared->pending.empty()) return nullptr;
      chunk.swap(shared->pending);
      shared->in_flight = chunk.size();
      if (shared->broken) continue;  // counted as written, never shown
    }
    // An output that is gone is no reason to stop serving: the rest is discarded.
    if (!velmar_posix::write_all(shared->fd, chunk)) {
      std::lock_guard lock(shared->mutex);
      shared->broken = true;
    }
  }
}

}  // namespace

Output::Output(int fd, DropNote note, std::size_t capacity)
    : shared_(std::make_shared<Shared>(fd)), note_(std::move(note)), capacity_(capacity) {
  // The writer takes no signals: they reach the serving thread, whose poll they end.
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  auto* arg = new std::shared_ptr<Shared>(shared_);
  pthread_t thread;
  if (pthread_create(&thread, nullptr, write_loop, arg) == 0) {
    pthread_detach(thread);
    threaded_ = true;
  } else {
    delete arg;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

Output::~Output() {
  std::lock_guard lock(shared_->mutex);
  shared_->closing = true;
  shared_->changed.notify_all();
}

std::optional<std::uint64_t> Output::put(std::string_view record) {
  std::string text;
  if (dropped_ > 0 && note_) text = note_(dropped_);
  text += record;
  if (!threaded_) {
    static_cast<void>(velmar_posix::write_all(shared_->fd, text));
    queued_ += text.size();
    std::lock_guard lock(shared_->mutex);
    shared_->written = queued_;
    dropped_ = 0;
    return queued_;
  }
  std::lock_guard lock(shared_->mutex);
  if (shared_->pending.size() + shared_->in_flight + text.size() > capacity_) {
    ++dropped_;
    return std::nullopt;
  }
  shared_->pending += text;
  shared_->changed.notify_all();
  dropped_ = 0;
  queued_ += text.size();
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

}  // namespace monitor
