// Tests for the relay exchange: trimming of oversize requests, and the conversation with
// a fake application on a real socket.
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
#include "testing/scoped_env.h"
#include "testing/json_text.h"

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

std::string repeat(std::string_view unit, std::size_t times) {
  std::string s;
  s.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) s += unit;
  return s;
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

TEST(ExchangeBlank, EmptiesStringsLongerThan4096BytesInPlace) {
  const std::string at_limit(4096, 'a');
  const std::string over_limit(4097, 'a');
  const std::string two_byte_at_limit = repeat("\xc3\xa9", 2048);  // 4,096 bytes
  const std::string two_byte_over = repeat("\xc3\xa9", 3000);      // 3,000 characters
  const std::string long_key(5000, 'k');
  struct Case {
    const char* what;
    Value input;
    Value want;
  };
  const Case cases[] = {
      {"4,096 bytes stay", Value(at_limit), Value(at_limit)},
      {"4,097 bytes are emptied", Value(over_limit), Value("")},
      {"2,048 two-byte characters stay", Value(two_byte_at_limit), Value(two_byte_at_limit)},
      {"3,000 two-byte characters are emptied", Value(two_byte_over), Value("")},
      {"arrays keep their length and order",
       Value(velmar_protocol::Array{Value(over_limit), Value(at_limit), Value(1), Value(true),
                                    Value(), Value(1.5), Value(two_byte_over)}),
       Value(velmar_protocol::Array{Value(""), Value(at_limit), Value(1), Value(true), Value(),
                                    Value(1.5), Value("")})},
      {"keys are never changed, members never moved, nesting followed",
       object({{long_key, Value(over_limit)},
               {"n", object({{"m", Value(velmar_protocol::Array{Value(over_limit)})}})},
               {"short", Value("s")}}),
       object({{long_key, Value("")},
               {"n", object({{"m", Value(velmar_protocol::Array{Value("")})}})},
               {"short", Value("s")}})},
      {"other types unchanged", json(R"([null,false,-1,18446744073709551615,0.5,{}])"),
       json(R"([null,false,-1,18446744073709551615,0.5,{}])")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Value v = c.input;
    blank_large_strings(v);
    EXPECT_TRUE(v == c.want) << velmar_protocol::to_compact(v).substr(0, 200);
  }
}

// A request whose encoding is exactly `size` bytes, its bulk a string of 'a' under `key`.
RelayRequest request_of_size(std::size_t size, std::string_view key) {
  RelayRequest request = request_with(object({{"hook_event_name", Value("PreToolUse")},
                                              {std::string(key), Value("")}}));
  const std::size_t base = velmar_protocol::encode(request).size();
  EXPECT_LT(base, size);
  *request.hook.find(key) = Value(std::string(size - base, 'a'));
  EXPECT_EQ(velmar_protocol::encode(request).size(), size);
  return request;
}

TEST(ExchangeTrim, OnlyARequestOverTheFrameLimitIsTrimmed) {
  {
    SCOPED_TRACE("exactly MAX_FRAME_BYTES: sent unchanged");
    RelayRequest request = request_of_size(MAX_FRAME_BYTES, "tool_input");
    const std::string before = velmar_protocol::encode(request);
    std::optional<std::string> line = encode_for_sending(request);
    ASSERT_TRUE(line);
    EXPECT_TRUE(*line == before);
  }
  {
    SCOPED_TRACE("one byte more: trimmed first");
    RelayRequest request = request_of_size(MAX_FRAME_BYTES + 1, "tool_input");
    std::optional<std::string> line = encode_for_sending(request);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line,
              R"({"v":1,"app":"claude","ppids":[812,1],"parent_names":["zsh","launchd"],)"
              R"("env":{"TERM_PROGRAM":"iTerm.app"},)"
              R"("hook":{"hook_event_name":"PreToolUse","tool_input":""}})"
              "\n");
  }
  {
    SCOPED_TRACE("one byte more in a member that is no target: nothing to send");
    RelayRequest request = request_of_size(MAX_FRAME_BYTES + 1, "prompt");
    const std::size_t before = request.hook.find("prompt")->as_string().size();
    EXPECT_FALSE(encode_for_sending(request));
    EXPECT_EQ(request.hook.find("prompt")->as_string().size(), before);
  }
}

TEST(ExchangeTrim, TrimsTheThreeTargetsAndNothingElse) {
  // Each case is over the limit by its own bulk; `kept` is a long string that must stay.
  const std::string bulk(MAX_FRAME_BYTES, 'b');
  const std::string third(MAX_FRAME_BYTES / 3 + 10, 'c');
  const std::string kept(5000, 'k');
  struct Case {
    const char* what;
    Value hook;
    std::optional<Value> want;  // nothing: still too large, not sent
  };
  const Case cases[] = {
      {"tool_input as a long string stays present, emptied",
       object({{"tool_input", Value(bulk)}, {"prompt", Value(kept)}}),
       object({{"tool_input", Value("")}, {"prompt", Value(kept)}})},
      {"tool_response array keeps its length",
       object({{"tool_response",
                Value(velmar_protocol::Array{Value(bulk), Value(kept), Value("short"), Value(1)})}}),
       object({{"tool_response",
                Value(velmar_protocol::Array{Value(""), Value(""), Value("short"), Value(1)})}})},
      {"toolCall.args",
       object({{"toolCall", object({{"name", Value(kept)}, {"args", object({{"CommandLine", Value(bulk)}})}})}}),
       object({{"toolCall", object({{"name", Value(kept)}, {"args", object({{"CommandLine", Value("")}})}})}})},
      {"all three together when only together they are too large",
       object({{"tool_input", object({{"a", Value(third)}})},
               {"tool_response", Value(third)},
               {"toolCall", object({{"args", Value(velmar_protocol::Array{Value(third)})}})}}),
       object({{"tool_input", object({{"a", Value("")}})},
               {"tool_response", Value("")},
               {"toolCall", object({{"args", Value(velmar_protocol::Array{Value("")})}})}})},
      {"a toolCall that is no object leaves the other targets trimmed",
       object({{"toolCall", Value(kept)}, {"tool_input", Value(bulk)}}),
       object({{"toolCall", Value(kept)}, {"tool_input", Value("")}})},
      {"a toolCall without args: its long strings stay, so nothing is sent",
       object({{"toolCall", object({{"argv", Value(bulk)}})}, {"tool_input", Value(kept)}}),
       std::nullopt},
      {"a long string in another member is never cut",
       object({{"tool_input", Value(kept)}, {"transcript", Value(bulk)}}), std::nullopt},
      {"nested targets do not count",
       object({{"x", object({{"tool_input", Value(bulk)}})}}), std::nullopt},
      {"an event that is not an object",
       Value(velmar_protocol::Array{object({{"tool_input", Value(bulk)}})}), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RelayRequest request = request_with(c.hook);
    std::optional<std::string> line = encode_for_sending(request);
    ASSERT_EQ(line.has_value(), c.want.has_value());
    if (!line) continue;
    RelayRequest expected = request_with(*c.want);
    EXPECT_TRUE(*line == velmar_protocol::encode(expected))
        << line->substr(0, 300);
  }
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
      {"reply", {{0ms, "{\"output\":{\"permission\":\"deny\"}}\n"}}, R"(Reply {"permission":"deny"})",
       0ms, 2500ms},
      {"reply without output", {{0ms, "{\"output\":null}\n"}}, "Reply without output", 0ms, 2500ms},
      {"reply in pieces", {{0ms, "[\"a"}, {50ms, "b\"]\r\n"}}, R"(Reply "ab")", 0ms, 2500ms},
      {"hold false is returned at once", {{0ms, "{\"hold\":false}\n"}}, "Hold false", 0ms, 2500ms},
      // The second frame comes after the first deadline: only the hold deadline applies.
      {"hold then reply", {{0ms, "{\"hold\":true}\n"}, {1300ms, "{\"output\":2}\n"}}, "Reply 2",
       1300ms, 3000ms},
      {"hold then hold", {{0ms, "{\"hold\":true,\"x\":1}\n{\"hold\":true}\n"}}, "Hold true", 0ms,
       2500ms},
      {"hold then a bad frame", {{0ms, "{\"hold\":true}\n"}, {0ms, "{\"output\":1,\"v\":1}\n"}},
       "nothing", 0ms, 2500ms},
      {"bad frame", {{0ms, "{\"hold\":1}\n"}}, "nothing", 0ms, 2500ms},
      {"not JSON", {{0ms, "ok\n"}}, "nothing", 0ms, 2500ms},
      {"a lone line feed", {{0ms, "\n"}}, "nothing", 0ms, 2500ms},
      {"never answers", {}, "nothing", 800ms, 3000ms},
      {"answers after the reply deadline", {{1300ms, "{\"output\":1}\n"}}, "nothing", 800ms,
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
    const std::optional<AppFrame> got = exchange(std::move(request));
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
    const std::vector<transport::UniqueFd> fillers = testing_support::fill_backlog(peer.path());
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
  static_cast<void>(exchange(std::move(request)));
  for (int i = 0; i < 500 && !received.closed(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(peer.accepted(), 1);
  const std::string got = received.line();
  const std::size_t long_string = want_line.find("\"tool_input\":\"a") + 15;
  ASSERT_GT(got.size(), long_string) << got.substr(0, 300);
  EXPECT_TRUE(want_line.compare(0, got.size(), got) == 0) << got.substr(0, 300);
}

}  // namespace
}  // namespace relay
