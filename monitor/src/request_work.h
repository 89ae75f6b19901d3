// The heavy part of serving a request, its decoding and what is shown of it, done where
// it holds up nobody: on the serving loop for small requests, on a worker thread of its
// own for big ones.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "decisions.h"
#include "display.h"
#include "options.h"
#include "question.h"
#include "velmar_protocol/json.h"

namespace monitor {

// Requests longer than this are decoded on the worker, and hold one of MAX_BIG_REQUESTS
// places from the moment they grow past it until their connection ends; a connection that
// finds no free place is not read further until one is free.
constexpr std::size_t BIG_REQUEST_BYTES = 64 * 1024;
constexpr std::size_t MAX_BIG_REQUESTS = 4;

// What the preparation of a request depends on, read on the loop when it is handed over.
struct PrepareSettings {
  const Options* options = nullptr;  // outlives the worker; only read
  bool describe = false;             // the text screen shows requests
  DisplayOptions display;
  bool asking = false;  // --ask, with the person's input still open
};

// A request line decoded, and what the loop needs of it.
struct Prepared {
  bool readable = false;
  std::string note;  // when not readable: why, with its size
  RequestKind kind = RequestKind::kUnknown;
  std::optional<std::string> agent;
  std::optional<std::string> event;
  bool shown = true;        // passes the filters
  std::string description;  // the request as shown, when shown and described
  std::string stripped;     // the request's text without the white space around it
  // The decoded request, kept for control requests and questions only (the others need
  // nothing more of it, and a big one is freed where it was decoded).
  std::optional<velmar_protocol::Value> request;
  const PermissionEvent* question = nullptr;  // when it asks the person
  QuestionView view;                          // of the question
};

Prepared prepare(std::string_view line, const PrepareSettings& settings);

// One thread that prepares big requests in the order they come, and frees what they
// leave. It writes a byte to wake_fd()'s pipe whenever one is done.
class RequestWorker {
 public:
  RequestWorker();   // without a thread (the system refused one), running() is false
  ~RequestWorker();  // waits for the request in hand; the queued ones are dropped
  RequestWorker(const RequestWorker&) = delete;
  RequestWorker& operator=(const RequestWorker&) = delete;

  bool running() const { return running_; }
  int wake_fd() const;

  void submit(std::uint64_t number, std::string line, const PrepareSettings& settings);
  // Frees `value` on the worker: a big request takes long to free.
  void dispose(velmar_protocol::Value value);
  // The requests prepared since the last call, by the number they were submitted with.
  std::vector<std::pair<std::uint64_t, Prepared>> take_done();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  pthread_t thread_{};
  bool running_ = false;
};

}  // namespace monitor
