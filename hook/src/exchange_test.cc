// Tests for the relay exchange: the conversation with a fake application on a real socket.
#include "exchange.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "testing/fake_peer.h"
#include "testing/json_text.h"
#include "testing/relay_line.h"
#include "testing/scoped_env.h"

namespace relay {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_support::FakePeer;
using testing_support::ScopedEnv;
using velmar_protocol::AppFrame;
using velmar_protocol::Hold;
using velmar_protocol::MAX_FRAME_BYTES;
using velmar_protocol::Object;
using velmar_protocol::RelayRequest;
using velmar_protocol::Reply;
using velmar_protocol::Value;

using testing_support::json;

Value object(std::vector<std::pair<std::string, Value>> members) {
  Object o;
  for (auto& [key, value] : members) o.set(key, std::move(value));
  return Value(std::move(o));
}

RelayRequest request_with(Value hook) {
  RelayRequest request;
  request.app = "claude";
  request.ppids = {812, 1};
  request.parent_names = {"zsh", "launchd"};
  request.env = {{"TERM_PROGRAM", "iTerm.app"}};
  request.hook = std::move(hook);
  return request;
}

// A request whose encoding is exactly `size` bytes, its bulk a string of 'a' under `key`.
RelayRequest request_of_size(std::size_t size, std::string_view key) {
  RelayRequest request = request_with(
      object({{"hook_event_name", Value("PreToolUse")}, {std::string(key), Value("")}}));
  const std::size_t base = velmar_protocol::encode(request).size();
  EXPECT_LT(base, size);
  *request.hook.find(key) = Value(std::string(size - base, 'a'));
  EXPECT_EQ(velmar_protocol::encode(request).size(), size);
  return request;
}

// The exchange as the relay runs it: the request line written from the event's text, sent,
// and the final frame read. Nothing is sent when there is no line.
std::optional<AppFrame> exchange(const RelayRequest& request) {
  const auto line = testing_support::written_request_line(velmar_protocol::to_compact(request.hook),
                                                          request, std::nullopt);
  if (!line) return std::nullopt;
  std::optional<SentRequest> sent = send_line(line->line);
  if (!sent) return std::nullopt;
  return final_frame(*sent);
}

// What the fake application received, read on the test's thread after the exchange.
class Received {
 public:
  void set_line(std::string line) {
    std::lock_guard<std::mutex> lock(mutex_);
    line_ = std::move(line);
  }
  void set_closed(bool closed) {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = closed;
  }
  std::string line() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return line_;
  }
  bool closed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
  }

 private:
  mutable std::mutex mutex_;
  std::string line_;
  bool closed_ = false;
};

// true once the other side has closed the connection (a read gives 0), within timeout.
bool wait_for_close(int fd, std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  char chunk[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n == 0) return true;
    if (n < 0 && errno != EINTR && errno != EAGAIN) return true;
  }
}

// A scripted answer: bytes to write after a pause.
struct Step {
  std::chrono::milliseconds pause;
  std::string bytes;
};

FakePeer::Script answer(Received& received, std::vector<Step> steps, bool close_after = false) {
  return [&received, steps = std::move(steps), close_after](int fd) {
    received.set_line(testing_support::read_line(fd));
    for (const Step& s : steps) {
      std::this_thread::sleep_for(s.pause);
      // A failed write means the hook has gone already; the wait below then ends at once.
      if (!testing_support::write_all(fd, s.bytes)) break;
    }
    if (close_after) return;
    received.set_closed(wait_for_close(fd, 5s));
  };
}

std::string describe(const std::optional<AppFrame>& frame) {
  if (!frame) return "nothing";
  if (const Hold* h = std::get_if<Hold>(&*frame)) return h->hold ? "Hold true" : "Hold false";
  const Reply* r = std::get_if<Reply>(&*frame);
  return r->output ? "Reply " + velmar_protocol::to_compact(*r->output) : "Reply without output";
}

TEST(ExchangeConversation, ReturnsTheFinalFrameAndClosesTheConnection) {
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::string want;  // describe() of the result
    std::chrono::milliseconds at_least;
    std::chrono::milliseconds at_most;
  };
  const Case cases[] = {
      {"reply",
       {{0ms, "{\"output\":{\"permission\":\"deny\"}}\n"}},
       R"(Reply {"permission":"deny"})",
       0ms,
       2500ms},
      {"reply without output", {{0ms, "{\"output\":null}\n"}}, "Reply without output", 0ms, 2500ms},
      {"reply in pieces", {{0ms, "[\"a"}, {50ms, "b\"]\r\n"}}, R"(Reply "ab")", 0ms, 2500ms},
      {"hold false is returned at once", {{0ms, "{\"hold\":false}\n"}}, "Hold false", 0ms, 2500ms},
      // The second frame comes after the first deadline: only the hold deadline applies.
      {"hold then reply",
       {{0ms, "{\"hold\":true}\n"}, {1300ms, "{\"output\":2}\n"}},
       "Reply 2",
       1300ms,
       3000ms},
      {"hold then hold",
       {{0ms, "{\"hold\":true,\"x\":1}\n{\"hold\":true}\n"}},
       "Hold true",
       0ms,
       2500ms},
      {"hold then a bad frame",
       {{0ms, "{\"hold\":true}\n"}, {0ms, "{\"output\":1,\"v\":1}\n"}},
       "nothing",
       0ms,
       2500ms},
      {"bad frame", {{0ms, "{\"hold\":1}\n"}}, "nothing", 0ms, 2500ms},
      {"not JSON", {{0ms, "ok\n"}}, "nothing", 0ms, 2500ms},
      {"a lone line feed", {{0ms, "\n"}}, "nothing", 0ms, 2500ms},
      {"never answers", {}, "nothing", 800ms, 3000ms},
      {"answers after the reply deadline",
       {{1300ms, "{\"output\":1}\n"}},
       "nothing",
       800ms,
       3000ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Received received;
    FakePeer peer(answer(received, c.steps));
    ScopedEnv socket("VELMAR_SOCKET", peer.path());
    RelayRequest request = request_with(json(R"({"hook_event_name":"PreToolUse"})"));
    const std::string want_line = velmar_protocol::encode(request);

    const auto start = Clock::now();
    const std::optional<AppFrame> got = exchange(request);
    const auto took = Clock::now() - start;

    EXPECT_EQ(describe(got), c.want);
    EXPECT_GE(took, c.at_least);
    EXPECT_LE(took, c.at_most);
    // Wait for the script to finish before reading what it saw.
    for (int i = 0; i < 500 && !received.closed(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(received.closed()) << "the connection must be closed when the exchange ends";
    EXPECT_EQ(received.line(), want_line);
    EXPECT_EQ(peer.accepted(), 1);
  }
}

TEST(ExchangeConversation, ApplicationClosingWithoutAnAnswerGivesNothing) {
  for (std::string_view partial : {"", "{\"output\":1}"}) {
    SCOPED_TRACE(partial);
    Received received;
    FakePeer peer(answer(received, {{0ms, std::string(partial)}}, /*close_after=*/true));
    ScopedEnv socket("VELMAR_SOCKET", peer.path());
    const auto start = Clock::now();
    EXPECT_EQ(describe(exchange(request_with(json("{}")))), "nothing");
    EXPECT_LT(Clock::now() - start, 900ms) << "an end of stream must not wait for the deadline";
  }
}

TEST(ExchangeConversation, NoApplicationGivesNothingWithinTheConnectWait) {
  testing_support::TempDir dir;
  {
    SCOPED_TRACE("no socket file");
    ScopedEnv socket("VELMAR_SOCKET", dir.path() + "/absent.sock");
    const auto start = Clock::now();
    EXPECT_EQ(describe(exchange(request_with(json("{}")))), "nothing");
    EXPECT_LT(Clock::now() - start, 600ms);
  }
  {
    SCOPED_TRACE("an application whose backlog is full never accepts");
    FakePeer peer(nullptr, /*backlog=*/0, /*accept_connections=*/false);
    // Fill the backlog, so that the next connect blocks.
    const std::vector<velmar_posix::UniqueFd> fillers = testing_support::fill_backlog(peer.path());
    if (!testing_support::full_backlog_holds_connects(peer.path())) {
      GTEST_SKIP() << "a connect to a full backlog is refused here, not held";
    }
    ScopedEnv socket("VELMAR_SOCKET", peer.path());
    const auto start = Clock::now();
    EXPECT_EQ(describe(exchange(request_with(json("{}")))), "nothing");
    const auto took = Clock::now() - start;
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 900ms) << "the connect wait is 300 ms";
  }
}

TEST(ExchangeConversation, TooLargeARequestIsNeverSent) {
  Received received;
  FakePeer peer(answer(received, {{0ms, "{\"output\":1}\n"}}));
  ScopedEnv socket("VELMAR_SOCKET", peer.path());
  EXPECT_EQ(describe(exchange(request_of_size(MAX_FRAME_BYTES + 1, "prompt"))), "nothing");
  EXPECT_EQ(peer.accepted(), 0);
}

TEST(ExchangeConversation, LargestRequestIsSentUntrimmed) {
  Received received;
  FakePeer peer(answer(received, {{0ms, "{\"output\":true}\n"}}));
  ScopedEnv socket("VELMAR_SOCKET", peer.path());
  RelayRequest request = request_of_size(MAX_FRAME_BYTES, "tool_input");
  const std::string want_line = velmar_protocol::encode(request);
  // Whether all 8 MiB pass within the 1-second deadline depends on the build and the
  // machine's load (a sanitizer slows the fake application's reading down); so check that
  // the request went out, and went out untrimmed, by what arrived of it.
  static_cast<void>(exchange(request));
  for (int i = 0; i < 500 && !received.closed(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(peer.accepted(), 1);
  const std::string got = received.line();
  const std::size_t long_string = want_line.find("\"tool_input\":\"a") + 15;
  ASSERT_GT(got.size(), long_string) << got.substr(0, 300);
  EXPECT_TRUE(want_line.compare(0, got.size(), got) == 0) << got.substr(0, 300);
}

}  // namespace
}  // namespace relay
