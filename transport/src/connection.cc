// Bounded connect, send and receive on the application's Unix-domain socket.
#include "velmar_transport/connection.h"

#include <pthread.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include "velmar_protocol/messages.h"
#include "velmar_protocol/socket_path.h"
#include "velmar_transport/socket_io.h"

namespace transport::unix {
namespace {

using ConnectOutcome = velmar_protocol::Result<velmar_posix::UniqueFd, IoError>;

constexpr std::size_t WORKER_STACK_BYTES = 2 * 1024 * 1024;

// The one-slot queue between open() and its connect worker. Shared by both; whichever
// lets go last frees it, and a socket still in the slot is closed with it.
struct ConnectQueue {
  std::mutex mutex;
  std::condition_variable posted;
  std::optional<ConnectOutcome> outcome;
  bool sender_gone = false;    // the worker has ended, with or without posting
  bool receiver_gone = false;  // open() has stopped waiting
};

// The worker's end of the queue. Posting never waits; when open() has already gone, the
// outcome is dropped here, which closes a socket that did connect. Letting go of the end
// (also without a post) tells a waiting open() that nothing more will come.
class QueueSender {
 public:
  explicit QueueSender(std::shared_ptr<ConnectQueue> queue) : queue_(std::move(queue)) {}
  QueueSender(const QueueSender&) = delete;
  QueueSender& operator=(const QueueSender&) = delete;
  ~QueueSender() {
    {
      std::lock_guard lock(queue_->mutex);
      queue_->sender_gone = true;
    }
    queue_->posted.notify_all();
  }

  void post(ConnectOutcome outcome) {
    std::optional<ConnectOutcome> late;
    {
      std::lock_guard lock(queue_->mutex);
      if (queue_->receiver_gone) {
        late.emplace(std::move(outcome));
      } else {
        queue_->outcome.emplace(std::move(outcome));
      }
    }
    queue_->posted.notify_all();
    // `late` closes its socket here, outside the lock.
  }

 private:
  std::shared_ptr<ConnectQueue> queue_;
};

struct WorkerTask {
  std::string path;
  std::shared_ptr<ConnectQueue> queue;
};

void* connect_worker(void* raw_task) {
  const std::unique_ptr<WorkerTask> task(static_cast<WorkerTask*>(raw_task));
  QueueSender sender(std::move(task->queue));
  try {
    sender.post(connect_to_path(task->path));
  } catch (const std::bad_alloc&) {
    // Nothing is posted: letting go of the sender tells open() that no connection comes.
  }
  return nullptr;
}

// Starts the detached worker; the system's error number when it cannot be started.
int start_worker(std::unique_ptr<WorkerTask> task) {
  pthread_attr_t attributes;
  int error = pthread_attr_init(&attributes);
  if (error != 0) return error;
  error = pthread_attr_setstacksize(&attributes, WORKER_STACK_BYTES);
  if (error == 0) error = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  if (error == 0) {
    pthread_t thread;
    error = pthread_create(&thread, &attributes, connect_worker, task.get());
    if (error == 0) static_cast<void>(task.release());  // the worker owns it now
  }
  pthread_attr_destroy(&attributes);
  return error;
}

}  // namespace

Connection::Connection(velmar_posix::UniqueFd fd)
    // Not zero-filled: only the bytes received are ever read, and only they get touched.
    : fd_(std::move(fd)), buffer_(std::make_unique_for_overwrite<char[]>(READ_BUFFER_BYTES)) {}

velmar_protocol::Result<Connection, IoError> Connection::open(std::chrono::nanoseconds wait) {
  auto queue = std::make_shared<ConnectQueue>();
  auto task = std::make_unique<WorkerTask>();
  task->path = velmar_protocol::socket_path();
  task->queue = queue;
  if (const int error = start_worker(std::move(task)); error != 0) {
    return velmar_protocol::fail(IoError::from_errno(error));
  }

  const velmar_posix::Deadline started = velmar_posix::monotonic_now();
  // A wait too long for the clock to count means no limit, not an overflow.
  const velmar_posix::Deadline deadline = wait < velmar_posix::Deadline::max() - started
                                              ? started + wait
                                              : velmar_posix::Deadline::max();
  std::optional<ConnectOutcome> outcome;
  bool worker_ended = false;
  {
    std::unique_lock lock(queue->mutex);
    for (;;) {
      if (queue->outcome) {
        outcome = std::move(queue->outcome);
        queue->outcome.reset();
        break;
      }
      if (queue->sender_gone) {
        worker_ended = true;
        break;
      }
      const auto remaining = deadline - velmar_posix::monotonic_now();
      if (remaining <= std::chrono::nanoseconds::zero()) break;
      // The condition variable keeps its own clock; the loop measures on ours.
      queue->posted.wait_for(lock, remaining);
    }
    queue->receiver_gone = true;
  }

  if (outcome) {
    if (!*outcome) return velmar_protocol::fail(outcome->error());
    return Connection(std::move(outcome->value()));
  }
  if (worker_ended) {
    return velmar_protocol::fail(
        IoError::with_message(ErrorKind::kOther, "channel is empty and sending half is closed"));
  }
  return velmar_protocol::fail(
      IoError::with_message(ErrorKind::kTimedOut, "timed out waiting on channel"));
}

Connection Connection::adopt(velmar_posix::UniqueFd fd) { return Connection(std::move(fd)); }

bool Connection::send(std::string_view bytes, velmar_posix::Deadline deadline) {
  if (bytes.empty()) return true;
  while (!bytes.empty()) {
    // Set on every pass: after an interruption the wait goes on with the time left.
    if (!set_timeout(fd_.get(), true, deadline - velmar_posix::monotonic_now())) return false;
    const std::ptrdiff_t written = send_some(fd_.get(), bytes.data(), bytes.size());
    // On Linux a stop and continue (Ctrl-Z, fg) interrupts a send with a time-out even
    // without a handler: it is no failure, the deadline still decides.
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

std::optional<std::string> Connection::receive(velmar_posix::Deadline deadline) {
  std::string line;
  // Set once the deadline has passed: what has arrived by then still counts. Bytes
  // already buffered are taken, and the socket is read without waiting until the frame is
  // complete or nothing more is there; only then is the time-out declared.
  bool last_look = false;
  for (;;) {
    if (!last_look) {
      // Set on every pass, buffered bytes or not: after an interruption the wait goes on
      // with the time left, never with the time it started with.
      const std::chrono::nanoseconds remaining = deadline - velmar_posix::monotonic_now();
      if (remaining <= std::chrono::nanoseconds::zero()) {
        last_look = true;
      } else if (!set_timeout(fd_.get(), false, remaining)) {
        return std::nullopt;
      }
    }
    if (read_pos_ == fill_) {
      const ssize_t received = last_look
                                   ? receive_ready(fd_.get(), buffer_.get(), READ_BUFFER_BYTES)
                                   : ::recv(fd_.get(), buffer_.get(), READ_BUFFER_BYTES, 0);
      if (received < 0) {
        // Interrupted (on Linux also by a stop and continue): the next pass waits again,
        // with the time that is left, or looks once more.
        if (errno == EINTR) continue;
        // The receive time-out ran out: one last look before giving up.
        if (!last_look && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          last_look = true;
          continue;
        }
        return std::nullopt;
      }
      read_pos_ = 0;
      fill_ = static_cast<std::size_t>(received);
    }
    const char* available = buffer_.get() + read_pos_;
    const std::size_t count = fill_ - read_pos_;
    const void* line_feed = std::memchr(available, '\n', count);
    const bool complete = line_feed != nullptr;
    const std::size_t take =
        complete ? static_cast<std::size_t>(static_cast<const char*>(line_feed) - available) + 1
                 : count;
    if (take == 0) return std::nullopt;  // end of stream, even with part of a frame
    // Checked before appending, so the line never outgrows the limit, and a line at the
    // limit without its line feed fails at once instead of waiting for more.
    const std::size_t new_length = line.size() + take;
    if (new_length > velmar_protocol::MAX_FRAME_BYTES ||
        (new_length == velmar_protocol::MAX_FRAME_BYTES && !complete)) {
      return std::nullopt;
    }
    line.append(available, take);
    read_pos_ += take;
    if (complete) return line;
  }
}

}  // namespace transport::unix
