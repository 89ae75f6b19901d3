// The heavy part of serving a request, done where it holds up nobody.
#include "request_work.h"

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <variant>

#include "quiet_thread.h"
#include "strip.h"
#include "velmar_posix/unique_fd.h"
#include "velmar_protocol/messages.h"

namespace monitor {

using velmar_protocol::Value;

// Works on its arguments alone and touches no worker state, so it needs no lock. An unreadable
// line returns early with only the note filled in.
Prepared prepare(std::string_view line, const PrepareSettings& settings) {
  Prepared p;
  auto decoded = velmar_protocol::decode_request(line);
  if (!decoded) {
    const auto* malformed = std::get_if<velmar_protocol::Malformed>(&decoded.error());
    p.note = "unreadable request (" + std::to_string(line.size()) +
             " bytes): " + (malformed != nullptr ? malformed->message : "too large");
    return p;
  }
  p.readable = true;
  Value request = std::move(decoded.value());
  p.kind = request_kind(request);
  const std::string* agent = agent_name(request);
  const std::string* event = event_name(request);
  if (agent != nullptr) p.agent = *agent;
  if (event != nullptr) p.event = *event;
  p.shown = settings.options->shows(p.kind == RequestKind::kRelay, agent, event);
  // Only a screen of text shows the request this way: --json's line tells all.
  if (settings.describe && p.shown) p.description = describe_request(request, settings.display);
  p.stripped = strip(line);
  if (p.kind == RequestKind::kRelay && settings.asking && p.shown && agent != nullptr &&
      event != nullptr) {
    p.question = find_permission_event(*agent, *event);
  }
  // A question is looked up only after `agent` and `event` were found non-null, so both can be
  // dereferenced here. A request without "hook" gets a view built from a default Value.
  if (p.question != nullptr) {
    const Value* hook = request.find("hook");
    p.view = question_view(*agent, *event, hook != nullptr ? *hook : Value());
  }
  // The move comes last because the steps above still read from `request`. For a relayed event
  // without a question the tree is not kept and is freed on return.
  if (p.question != nullptr || p.kind == RequestKind::kControl) p.request = std::move(request);
  return p;
}

namespace {

struct PrepareJob {
  std::uint64_t number;
  std::string line;
  PrepareSettings settings;
};

}  // namespace

// The mutex guards `jobs`, `done` and `stopping`. The pipe ends are set before the thread starts
// and are then used without the lock.
struct RequestWorker::Shared {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::variant<PrepareJob, Value>> jobs;
  std::vector<std::pair<std::uint64_t, Prepared>> done;
  bool stopping = false;
  velmar_posix::UniqueFd wake_read;
  velmar_posix::UniqueFd wake_write;
};

namespace {

void* work_loop(void* arg) {
  auto& shared = *static_cast<RequestWorker::Shared*>(arg);
  for (;;) {
    std::variant<PrepareJob, Value> job;
    {
      std::unique_lock lock(shared.mutex);
      shared.changed.wait(lock, [&] { return !shared.jobs.empty() || shared.stopping; });
      // Stopping is tested before the queue is, so jobs still waiting at shutdown are dropped
      // unprepared.
      if (shared.stopping) return nullptr;
      job = std::move(shared.jobs.front());
      shared.jobs.pop_front();
    }
    auto* prepare_job = std::get_if<PrepareJob>(&job);
    if (prepare_job == nullptr) continue;  // a value to free: it goes with `job`
    Prepared prepared = prepare(prepare_job->line, prepare_job->settings);
    prepare_job->line = std::string();
    {
      // The result is stored before the byte is written, so a loop woken by that byte finds it in
      // `done`.
      std::lock_guard lock(shared.mutex);
      shared.done.emplace_back(prepare_job->number, std::move(prepared));
    }
    const char byte = 1;
    // A full pipe already wakes the loop.
    static_cast<void>(::write(shared.wake_write.get(), &byte, 1));
  }
}

}  // namespace

RequestWorker::RequestWorker() : shared_(std::make_shared<Shared>()) {
  int fds[2];
  if (::pipe(fds) != 0) return;
  shared_->wake_read.reset(fds[0]);
  shared_->wake_write.reset(fds[1]);
  // Both ends must not block: take_done reads until the pipe is empty, and a full pipe must not
  // stall the worker.
  for (int fd : fds) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  running_ = start_quiet_thread(work_loop, shared_.get(), &thread_);
}

// The worker holds a bare pointer to the shared state, so it must be joined before `shared_` goes.
// A job already being prepared is finished first, and the destructor waits for it.
RequestWorker::~RequestWorker() {
  if (!running_) return;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
    shared_->changed.notify_all();
  }
  pthread_join(thread_, nullptr);
}

int RequestWorker::wake_fd() const { return running_ ? shared_->wake_read.get() : -1; }

// Needs a running worker, which wake_fd() shows by not returning -1; otherwise nothing would take
// the job from the queue.
void RequestWorker::submit(std::uint64_t number, std::string line,
                           const PrepareSettings& settings) {
  std::lock_guard lock(shared_->mutex);
  shared_->jobs.emplace_back(PrepareJob{number, std::move(line), settings});
  shared_->changed.notify_all();
}

void RequestWorker::dispose(Value value) {
  if (!running_) return;  // freed here, as it goes out of scope
  std::lock_guard lock(shared_->mutex);
  // The worker destroys the value when it drops the job, so freeing a large tree costs the caller
  // only a queue entry.
  shared_->jobs.emplace_back(std::move(value));
  shared_->changed.notify_all();
}

std::vector<std::pair<std::uint64_t, Prepared>> RequestWorker::take_done() {
  char bytes[256];
  // The pipe is emptied before `done` is taken. A result stored in between leaves its byte behind,
  // at worst causing a wake-up with nothing to take; the other order could swallow the byte of a
  // result still waiting. Bytes only signal and are not counted.
  while (::read(shared_->wake_read.get(), bytes, sizeof bytes) > 0) {
  }
  std::lock_guard lock(shared_->mutex);
  return std::exchange(shared_->done, {});
}

}  // namespace monitor
