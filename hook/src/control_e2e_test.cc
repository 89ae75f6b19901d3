// End-to-end tests of `velmar-hook ctl`: the built program against a fake application.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "control.h"
#include "testing/fake_peer.h"
#include "testing/run_binary.h"
#include "velmar_posix/unix_socket.h"
#include "velmar_protocol/messages.h"

namespace control {
namespace {

using std::chrono::milliseconds;
using testing_support::FakePeer;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::TempDir;
using Args = std::vector<std::string>;

const std::string USAGE_LINE = std::string(USAGE) + "\n";
const std::string NO_REPLY = "Velmar did not return a control reply within 5 seconds\n";

std::string os_error_text(int error_number) {
  return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) +
         ")";
}

std::string describe(const Args& args) {
  std::string out = "ctl";
  for (const std::string& a : args) {
    out += " [" + (a.size() > 40 ? a.substr(0, 40) + "..." : a) + "]";
  }
  return out;
}

// Runs `velmar-hook ctl <args>` with VELMAR_SOCKET set to socket. Standard input is a pipe
// that never ends, so a run that read it would hang.
RunResult run_ctl(const std::string& socket, const Args& args, RunOptions options = {}) {
  options.args = {"ctl"};
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.env.emplace_back("VELMAR_SOCKET", socket);
  options.stdin_unreadable = true;
  return testing_support::run_binary(VELMAR_HOOK_BIN, options);
}

// A fake application that reads one request line, records it, and answers with `reply`
// (written as given, then hangs up). A silent one answers nothing and waits for the
// client to hang up.
class Application {
 public:
  explicit Application(std::string reply, bool silent = false)
      : reply_(std::move(reply)), silent_(silent), peer_([this](int fd) { serve(fd); }) {}

  const std::string& path() const { return peer_.path(); }
  std::vector<std::string> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  void serve(int fd) {
    std::string line = testing_support::read_line(fd, milliseconds(10000));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(std::move(line));
    }
    if (silent_) {
      testing_support::read_to_end(fd, milliseconds(20000));
      return;
    }
    testing_support::write_all(fd, reply_);
  }

  const std::string reply_;
  const bool silent_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  FakePeer peer_;  // last: its thread runs serve() on the members above
};

// Whether a connection attempt waits, unaccepted, at a peer that accepts nothing: it stays
// queued, so this can be asked after the program has exited.
bool connected(FakePeer& listener) {
  return listener.accept_waiting(std::chrono::milliseconds(0)).valid();
}

// The words of a `send` (after `send k`) whose request encodes to exactly `size` bytes,
// line feed included. Control characters are written as six bytes each, which keeps the
// command line well below the system's argument limits; the last word fills up with
// plain letters.
Args send_words_for_size(std::size_t size) {
  constexpr std::size_t CHUNK = 20000;  // bytes of 0x01 per word: 6 * CHUNK when written
  velmar_protocol::CtlRequest empty;
  empty.ctl = "send";
  velmar_protocol::Object args;
  args.set("key", "k");
  args.set("text", "");
  empty.args = std::move(args);
  const std::size_t fixed = velmar_protocol::encode(empty).size();
  std::size_t left = size - fixed;
  Args words;
  while (left > 6 * CHUNK + 1) {
    words.push_back(std::string(CHUNK, '\x01'));
    left -= 6 * CHUNK + 1;  // the word and the space after it
  }
  words.push_back(std::string(left, 'x'));
  return words;
}

Args send_command(const Args& words) {
  Args args = {"send", "k"};
  args.insert(args.end(), words.begin(), words.end());
  return args;
}

TEST(ControlEndToEnd, SendsOneRequestLineAndPrintsTheOutput) {
  struct Case {
    Args args;
    std::string line;
  };
  const Case cases[] = {
      {{"snapshot"}, "{\"v\":1,\"ctl\":\"snapshot\",\"args\":{}}\n"},
      {{"answer", "p-7", R"({ "choice" : [ 1 , "two" ] })"},
       "{\"v\":1,\"ctl\":\"answer\",\"args\":{\"promptId\":\"p-7\",\"answer\":{\"choice\":[1,"
       "\"two\"]}}}\n"},
      {{"answer", "p", R"("a string")"},
       "{\"v\":1,\"ctl\":\"answer\",\"args\":{\"promptId\":\"p\",\"answer\":\"a string\"}}\n"},
      {{"hand-back", "p-7"}, "{\"v\":1,\"ctl\":\"handBack\",\"args\":{\"promptId\":\"p-7\"}}\n"},
      {{"send", "key 1", "", "two  spaces", "é"},
       "{\"v\":1,\"ctl\":\"send\",\"args\":{\"key\":\"key 1\",\"text\":\" two  spaces é\"}}\n"},
      {{"stop", ""}, "{\"v\":1,\"ctl\":\"stop\",\"args\":{\"key\":\"\"}}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(describe(c.args));
    Application app("{\"output\":{\"ok\":true}}\n");
    const RunResult r = run_ctl(app.path(), c.args);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "{\n  \"ok\": true\n}\n");
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(app.requests(), std::vector<std::string>{c.line});
  }
}

TEST(ControlEndToEnd, PrintsTheOutputIndentedAndExitsByItsErrorMember) {
  struct Case {
    std::string reply;
    std::string out;
    int status;
  };
  const Case cases[] = {
      {R"({"output":{"first":true,"second":[1,2]}})",
       "{\n  \"first\": true,\n  \"second\": [\n    1,\n    2\n  ]\n}\n", 0},
      {R"({"output":{}})", "{}\n", 0},
      {R"({"output":[]})", "[]\n", 0},
      {R"({"output":null})", "null\n", 0},
      {R"({"output":false})", "false\n", 0},
      {R"({"output":-12.50})", "-12.5\n", 0},
      {R"({"output":"tab\tquote\"slash\/back\\ctl\u0001 \u00e9"})",
       "\"tab\\tquote\\\"slash/back\\\\ctl\\u0001 é\"\n", 0},
      {R"({"output":[{"a":{}},[],[[1]],{"b":{"c":null,"d":"e"}}]})",
       "[\n  {\n    \"a\": {}\n  },\n  [],\n  [\n    [\n      1\n    ]\n  ],\n  {\n    \"b\": {\n"
       "      \"c\": null,\n      \"d\": \"e\"\n    }\n  }\n]\n",
       0},
      // Members keep the reply's order; a repeated name keeps its first place.
      {R"({"output":{"z":1,"a":2,"z":3}})", "{\n  \"z\": 3,\n  \"a\": 2\n}\n", 0},
      // Other members of the reply are ignored, and so is what follows its line.
      {R"({"v":1,"output":"x","error":true})", "\"x\"\n", 0},
      {"{\"output\":1}\r\n{\"output\":2}", "1\n", 0},
      // An "error" member of the output object, whatever its value, makes the status 2.
      {R"({"output":{"error":true}})", "{\n  \"error\": true\n}\n", 2},
      {R"({"output":{"error":null}})", "{\n  \"error\": null\n}\n", 2},
      {R"({"output":{"ok":1,"error":{}}})", "{\n  \"ok\": 1,\n  \"error\": {}\n}\n", 2},
      {R"({"output":{"Error":1}})", "{\n  \"Error\": 1\n}\n", 0},
      {R"({"output":{"a":{"error":1}}})", "{\n  \"a\": {\n    \"error\": 1\n  }\n}\n", 0},
      {R"({"output":[{"error":1}]})", "[\n  {\n    \"error\": 1\n  }\n]\n", 0},
      {R"({"output":"error"})", "\"error\"\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    Application app(c.reply + "\n");
    const RunResult r = run_ctl(app.path(), {"snapshot"});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.exit_status, c.status);
  }
}

TEST(ControlEndToEnd, TreatsAnythingButAnObjectWithOutputAsNoReply) {
  const std::string cases[] = {
      "",  // hangs up after reading the request
      "\n",
      "not json\n",
      "{\"output\":1\n",
      "{\"output\":1}",  // no line feed before the hang-up
      "{\"output\":1} 2\n",
      "{\"error\":true}\n",
      "{\"Output\":1}\n",
      "[{\"output\":1}]\n",
      "\"output\"\n",
      "null\n",
      "{\"output\":\"\xff\"}\n",
  };
  for (const std::string& reply : cases) {
    SCOPED_TRACE(reply);
    Application app(reply);
    const RunResult r = run_ctl(app.path(), {"snapshot"});
    EXPECT_EQ(r.err, NO_REPLY);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(app.requests().size(), 1u);
  }
}

TEST(ControlEndToEnd, GivesUpOnASilentApplicationAfterFiveSeconds) {
  Application app("", /*silent=*/true);
  const RunResult r = run_ctl(app.path(), {"snapshot"});
  EXPECT_EQ(r.err, NO_REPLY);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_GE(r.elapsed, milliseconds(4500));
  EXPECT_LE(r.elapsed, milliseconds(9000));
  EXPECT_EQ(app.requests(),
            std::vector<std::string>{"{\"v\":1,\"ctl\":\"snapshot\",\"args\":{}}\n"});
}

TEST(ControlEndToEnd, RefusesBadCommandLinesWithoutConnecting) {
  struct Case {
    Args args;
    std::string err;
  };
  const std::string answer_fault =
      "Invalid answer JSON: " + velmar_protocol::parse("yes").error().message() + "\n";
  const std::string second_value =
      "Invalid answer JSON: " + velmar_protocol::parse("{} []").error().message() + "\n";
  const std::string not_utf8 = "Control arguments must be UTF-8\n";
  const Case cases[] = {
      {{}, USAGE_LINE},
      {{"snapshot", "x"}, USAGE_LINE},
      {{"Stop", "k"}, USAGE_LINE},
      {{"handBack", "p"}, USAGE_LINE},
      {{"answer", "p"}, USAGE_LINE},
      {{"send", "k"}, USAGE_LINE},
      {{"answer", "p", "yes"}, answer_fault},
      {{"answer", "p", "{} []"}, second_value},
      // The UTF-8 check comes first, whatever the sub-command.
      {{"\xff"}, not_utf8},
      {{"snapshot", "\xc3"}, not_utf8},
      {{"nope", "a", "\xed\xa0\x80"}, not_utf8},
      {{"send", "k", "ok", "\xc0\xaf"}, not_utf8},
      {{"answer", "p", "\"\xe2\x82\""}, not_utf8},
      {send_command(send_words_for_size(velmar_protocol::MAX_FRAME_BYTES + 1)),
       "Control request exceeds 8388608 bytes\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(describe(c.args));
    FakePeer listener(nullptr, /*backlog=*/8, /*accept_connections=*/false);
    const RunResult r = run_ctl(listener.path(), c.args);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_FALSE(connected(listener));
  }
}

TEST(ControlEndToEnd, SendsARequestOfExactlyTheFrameLimit) {
  const Args args = send_command(send_words_for_size(velmar_protocol::MAX_FRAME_BYTES));
  const auto request = control_request(args);
  ASSERT_TRUE(request.has_value());
  const std::string line = velmar_protocol::encode(request.value());
  ASSERT_EQ(line.size(), velmar_protocol::MAX_FRAME_BYTES);

  Application app("{\"output\":{}}\n");
  const RunResult r = run_ctl(app.path(), args);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "{}\n");
  EXPECT_EQ(r.exit_status, 0);
  const std::vector<std::string> received = app.requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].size(), line.size());
  EXPECT_TRUE(received[0] == line);  // not printed: eight megabytes
}

TEST(ControlEndToEnd, ReportsWhyItCouldNotConnect) {
  TempDir dir;
  // A socket file whose socket is gone: bound, never listened on, closed.
  const std::string dead = dir.path() + "/dead.sock";
  {
    const velmar_posix::UniqueFd fd = velmar_posix::new_unix_socket();
    ASSERT_TRUE(fd.valid());
    sockaddr_un addr;
    const std::optional<std::size_t> size = velmar_posix::fill_socket_address(dead, addr);
    ASSERT_TRUE(size);
    ASSERT_EQ(
        ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), static_cast<socklen_t>(*size)),
        0);
  }
  struct Case {
    std::string socket;
    std::string err;
    int status;
  };
  const Case cases[] = {
      {dir.path() + "/missing.sock", "Velmar isn't running\n", 1},
      {dir.path() + "/no-such-dir/velmar.sock", "Velmar isn't running\n", 1},
      {dead, "Could not connect to Velmar: " + os_error_text(ECONNREFUSED) + "\n", 2},
      {"/tmp/" + std::string(110, 'a'),
       "Could not connect to Velmar: path must be shorter than SUN_LEN\n", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.socket);
    const RunResult r = run_ctl(c.socket, {"snapshot"});
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_LT(r.elapsed, milliseconds(4000));  // at once, not after the 5-second connect wait
  }
}

TEST(ControlEndToEnd, ReportsARequestThatCouldNotBeSent) {
  // The application hangs up without reading; the request is far larger than a socket
  // buffer, so the rest of it cannot be written.
  FakePeer peer([](int) {});
  const RunResult r = run_ctl(peer.path(), send_command(send_words_for_size(4'000'000)));
  EXPECT_EQ(r.err, "Could not send the control request to Velmar\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.signal, 0);
}

TEST(ControlEndToEnd, ReportsAClosedStandardOutputWithoutDyingOfSigpipe) {
  Application app("{\"output\":{\"ok\":true}}\n");
  RunOptions options;
  options.stdout_closed = true;
  const RunResult r = run_ctl(app.path(), {"snapshot"}, options);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.err, "Could not print Velmar's reply: " + os_error_text(EPIPE) + "\n");
  EXPECT_EQ(app.requests().size(), 1u);
}

}  // namespace
}  // namespace control
