// End-to-end tests of the built program under conditions that shells, agents and sandboxes
// really start it in: standard descriptors closed, a memory limit, a user the local user
// file does not know, an agent slow to read the output, standard input left open, and any
// allocation of a run failing, and a run stopped and continued (Ctrl-Z, then fg).
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "testing/fake_peer.h"
#include "testing/hook_runs.h"
#include "testing/run_binary.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELMAR_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VELMAR_SANITIZED 1
#endif
#endif

namespace {

using namespace std::chrono_literals;
using testing_support::expect_clean;
using testing_support::FakePeer;
using testing_support::Received;
using testing_support::run_options;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::set_env;

const std::string BIN = VELMAR_HOOK_BIN;
const std::string FALLBACK = "{\"permission\":\"allow\"}\n";
const std::string OK_FRAME = "{\"output\":{\"ok\":1}}\n";
const std::string OK_LINE = "{\"ok\":1}\n";
const std::string OK_INDENTED = "{\n  \"ok\": 1\n}\n";
const std::string CURSOR_SHELL_EVENT =
    "{\"hook_event_name\":\"beforeShellExecution\",\"command\":\"ls\"}";

// The run ended by itself, with this status and these outputs.
void expect_ended(const RunResult& r, int status, const std::string& out, const std::string& err) {
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exit_status, status);
  EXPECT_EQ(r.out, out);
  EXPECT_EQ(r.err, err);
}

// Answers the request with `reply`; then, when `stay` is set, keeps the connection and
// records whatever else arrives until the client hangs up.
FakePeer::Script reply_and_record(std::string reply, bool stay, Received& after) {
  return [reply = std::move(reply), stay, &after](int fd) {
    testing_support::read_line(fd);
    if (!testing_support::write_all(fd, reply) || !stay) return;
    after.set(testing_support::read_to_end(fd, 5s));
  };
}

// A run whose standard descriptors are closed must never send what is meant for them to
// the application, whose socket would otherwise take the free number.
TEST(RunConditionsE2e, ClosedStandardDescriptorsNeverReachTheApplication) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int closed;
    std::string reply;
    bool connects;
    int want_status;
    std::string want_out;
    std::string want_err;
  };
  const Case cases[] = {
      {"hook, input closed: nothing to relay", {"codex", "Stop"}, 0, OK_FRAME, false, 0, "", ""},
      {"hook, output closed", {"codex", "Stop"}, 1, OK_FRAME, true, 0, "", ""},
      {"hook, error closed", {"codex", "Stop"}, 2, OK_FRAME, true, 0, OK_LINE, ""},
      {"ctl, input closed", {"ctl", "snapshot"}, 0, OK_FRAME, true, 0, OK_INDENTED, ""},
      {"ctl, output closed: the reply could not be printed",
       {"ctl", "snapshot"},
       1,
       OK_FRAME,
       true,
       2,
       "",
       "Could not print Velmar's reply: Bad file descriptor (os error 9)\n"},
      {"ctl, error closed, a failure to report", {"ctl", "snapshot"}, 2, "{}\n", true, 2, "", ""},
  };
  for (const Case& c : cases) {
    for (const bool stay : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (stay ? ", the application stays" : ", it hangs up"));
      Received after;
      FakePeer peer(reply_and_record(c.reply, stay, after));
      RunOptions options = run_options(peer.path(), c.args, "{}");
      options.closed_fds = {c.closed};
      expect_ended(testing_support::run_binary(BIN, options), c.want_status, c.want_out,
                   c.want_err);
      EXPECT_EQ(peer.accepted(), c.connects ? 1 : 0);
      EXPECT_EQ(after.get(), "") << "sent to the application after its reply";
    }
  }
}

// What an application that denies sends, sized so that the line is `bytes` long.
std::string reply_of_size(std::size_t bytes) {
  const std::string head = "{\"output\":\"";
  const std::string tail = "\"}\n";
  return head + std::string(bytes - head.size() - tail.size(), 'a') + tail;
}

// An event of many members whose first name comes again: it goes through a value.
std::string event_with_repeated_name(std::size_t bytes) {
  std::string event = "{\"a\":1,\"a\":2";
  for (std::size_t i = 0; event.size() < bytes; ++i) {
    event += ",\"m" + std::to_string(i) + "\":" + std::to_string(i);
  }
  return event + "}";
}

constexpr std::uint64_t KIB = 1024;

class MemoryLimitE2e : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef VELMAR_SANITIZED
    GTEST_SKIP() << "the sanitizers' own memory does not fit under these limits";
#endif
#ifdef __APPLE__
    GTEST_SKIP() << "macOS does not enforce an address-space limit";
#endif
  }

  // Skips the test when the program cannot even relay a small event under `limit` here.
  void require_room_to_start(std::uint64_t limit) {
    Received after;
    FakePeer peer(reply_and_record(OK_FRAME, false, after));
    RunOptions options = run_options(peer.path(), {"claude", "Stop"}, "{}");
    options.address_space_limit = limit;
    const RunResult r = testing_support::run_binary(BIN, options);
    if (r.out != OK_LINE)
      GTEST_SKIP() << "velmar-hook cannot start under " << limit / KIB << " KiB";
  }
};

TEST_F(MemoryLimitE2e, RunningOutOfMemoryIsNoAnswer) {
  const std::uint64_t limit = 20000 * KIB;
  require_room_to_start(limit);
  if (IsSkipped()) return;
  testing_support::TempDir dir;
  const std::string event_file = dir.path() + "/event.json";
  std::ofstream(event_file) << event_with_repeated_name(2'700'000);

  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string input;
    std::string input_file;
    std::string reply;
    std::string want_out;
  };
  const Case cases[] = {
      {"an 8 MiB reply", {"claude", "Stop"}, "{}", "", reply_of_size(8 << 20), ""},
      {"an 8 MiB reply, with the fallback",
       {"cursor", "beforeShellExecution"},
       CURSOR_SHELL_EVENT,
       "",
       reply_of_size(8 << 20),
       FALLBACK},
      {"a 2.7 MB event read as a value, from a file",
       {"claude", "Stop"},
       "",
       event_file,
       OK_FRAME,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Received after;
    FakePeer peer(reply_and_record(c.reply, false, after));
    RunOptions options = run_options(peer.path(), c.args, c.input);
    options.stdin_path = c.input_file;
    options.address_space_limit = limit;
    const RunResult r = testing_support::run_binary(BIN, options);
    expect_clean(r);
    EXPECT_TRUE(r.out == c.want_out) << r.out.substr(0, 100);
  }

  // The control command says so, once.
  Received after;
  FakePeer peer(reply_and_record(reply_of_size(7 << 20), false, after));
  RunOptions options = run_options(peer.path(), {"ctl", "snapshot"}, "");
  options.address_space_limit = limit;
  const RunResult r = testing_support::run_binary(BIN, options);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_TRUE(r.out.empty()) << r.out.substr(0, 100);
  EXPECT_EQ(r.err, "Out of memory\n");
}

TEST_F(MemoryLimitE2e, AnEventThatFitsIsRelayedFromAPipe) {
  // Too little room for the pipe reader's usual reservation, enough for the event.
  const std::uint64_t limit = 60000 * KIB;
  require_room_to_start(limit);
  if (IsSkipped()) return;
  const std::string event = "{\"tool_input\":{\"command\":\"" + std::string(2 << 20, 'x') + "\"}}";
  Received request;
  FakePeer peer(testing_support::answer(request, {{0ms, OK_FRAME}}));
  RunOptions options = run_options(peer.path(), {"claude", "PostToolUse"}, event);
  options.address_space_limit = limit;
  const RunResult r = testing_support::run_binary(BIN, options);
  expect_clean(r);
  EXPECT_EQ(r.out, OK_LINE);
  EXPECT_GT(request.get().size(), event.size());
}

// A user that the local user file does not list, with no HOME: no crash, and the same as
// when no socket can be found.
TEST(RunConditionsE2e, UnknownUserWithoutHome) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string input;
    int want_status;
    std::string want_out;
    std::string want_err;
  };
  const Case cases[] = {
      {"hook", {"claude", "Stop"}, "{}", 0, "", ""},
      {"hook with the fallback",
       {"cursor", "beforeShellExecution"},
       CURSOR_SHELL_EVENT,
       0,
       FALLBACK,
       ""},
      {"ctl", {"ctl", "snapshot"}, "", 1, "", "Velmar isn't running\n"},
  };
  // A copy that the other user can run wherever the build lies.
  testing_support::TempDir dir;
  const std::string program = dir.path() + "/velmar-hook";
  ASSERT_TRUE(std::filesystem::copy_file(BIN, program));
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunOptions options = run_options("", c.args, c.input);
    set_env(options, "VELMAR_SOCKET", std::nullopt);
    set_env(options, "HOME", std::nullopt);
    options.run_as_id = 54321;
    expect_ended(testing_support::run_binary(program, options), c.want_status, c.want_out,
                 c.want_err);
  }
}

// The application learns from the hang-up that the run is done: it must not wait for
// the agent (or the script running ctl) to read the output.
TEST(RunConditionsE2e, HangsUpBeforeWritingTheOutput) {
  const std::string reply = reply_of_size(1 << 20);
  const std::vector<std::string> command_lines[] = {{"claude", "Stop"}, {"ctl", "snapshot"}};
  for (const std::vector<std::string>& args : command_lines) {
    SCOPED_TRACE(args[0]);
    std::atomic<long long> hangup_ms{-1};
    FakePeer peer([&](int fd) {
      testing_support::read_line(fd);
      const auto sent = std::chrono::steady_clock::now();
      if (!testing_support::write_all(fd, reply)) return;
      testing_support::read_to_end(fd, 10s);
      hangup_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - sent)
                      .count();
    });
    RunOptions options = run_options(peer.path(), args, "{}");
    options.stdout_unread_for = 3s;
    const RunResult r = testing_support::run_binary(BIN, options);
    expect_ended(r, 0, r.out, "");
    // The output is the string, quoted, on a line of its own.
    EXPECT_EQ(r.out.size(), reply.size() - std::string("{\"output\":}").size());
    EXPECT_GE(r.elapsed, 3000ms);
    EXPECT_GE(hangup_ms.load(), 0);
    EXPECT_LT(hangup_ms.load(), 1500) << "the output is read only after 3 s";
  }
}

// Some agent hosts never close standard input: a complete event is taken after 100 ms.
TEST(RunConditionsE2e, CompleteEventOnAnOpenInputEndsWellUnderASecond) {
  testing_support::TempDir dir;
  RunOptions options = run_options(dir.path() + "/none.sock", {"claude", "Stop"}, "{}");
  options.close_stdin = false;
  options.timeout = 10s;
  const RunResult r = testing_support::run_binary(BIN, options);
  expect_clean(r);
  EXPECT_GE(r.elapsed, 100ms);
  EXPECT_LT(r.elapsed, 700ms);
}

// Cursor's event, large enough (1 MiB, several times a socket's buffer) that sending it
// waits for the application to read, and small enough that a sanitized application
// reads it well within the hook's second.
std::string big_cursor_event() {
  return "{\"hook_event_name\":\"beforeShellExecution\",\"command\":\"" +
         std::string(1 << 20, 'c') + "\"}";
}

// A run in the background whose standard input the test feeds, and which the test can
// stop and continue as a shell's job control does.
class JobRun {
 public:
  explicit JobRun(RunOptions options) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    input_.reset(fds[1]);
    const velmar_posix::UniqueFd read_end(fds[0]);
    options.stdin_fd = read_end.get();
    options.child_pid = &pid_;
    options.timeout = 20s;
    thread_ = std::thread([this, options = std::move(options)] {
      result_ = testing_support::run_binary(BIN, options);
      done_ = true;
    });
    // The child has its own copy of the read end once it has started.
    while (pid_.load() == 0 && !finished()) std::this_thread::sleep_for(1ms);
  }
  ~JobRun() {
    input_.reset();
    if (thread_.joinable()) thread_.join();
  }
  JobRun(const JobRun&) = delete;
  JobRun& operator=(const JobRun&) = delete;

  void feed(std::string_view bytes) {
    EXPECT_TRUE(testing_support::write_all(input_.get(), bytes));
  }
  void close_input() { input_.reset(); }
  const std::atomic<int>& pid() const { return pid_; }
  bool finished() const { return done_.load(); }

  RunResult wait() {
    thread_.join();
    return result_;
  }

 private:
  velmar_posix::UniqueFd input_;
  std::atomic<int> pid_{0};
  std::atomic<bool> done_{false};
  RunResult result_;
  std::thread thread_;
};

// Whether the process has stopped, by its state in /proc; where there is no /proc, after
// a moment's grace.
bool has_stopped(int id) {
  std::ifstream stat("/proc/" + std::to_string(id) + "/stat");
  if (!stat) {
    std::this_thread::sleep_for(100ms);
    return true;
  }
  const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // "pid (name) state ...": the state follows the name's closing parenthesis.
  const std::size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'T';
}

// Stops the process (as Ctrl-Z does) and returns once it no longer runs.
void stop(const std::atomic<int>& pid) {
  const int id = pid.load();
  ASSERT_GT(id, 0);
  ASSERT_EQ(::kill(id, SIGSTOP), 0);
  for (int i = 0; !has_stopped(id); ++i) {
    ASSERT_LT(i, 5000) << "the run did not stop";
    std::this_thread::sleep_for(1ms);
  }
}

// Stops the process for `stopped`, then lets it go on (Ctrl-Z, then fg).
void stop_and_continue(const std::atomic<int>& pid, std::chrono::milliseconds stopped) {
  stop(pid);
  std::this_thread::sleep_for(stopped);
  ASSERT_EQ(::kill(pid.load(), SIGCONT), 0);
}

// A stop and continue at any stage of a run ends no wait early: the answer arrives as it
// would have without the pause. Every wait here is well inside its deadline, so only an
// interrupted wait could make the run end otherwise: for Cursor's event with the fallback
// (allow instead of the deny), for ctl with "did not return a control reply".
TEST(JobControlE2e, AStopAndContinueEndsNoWaitEarly) {
  const std::string deny_frame = "{\"output\":{\"permission\":\"deny\"}}\n";
  const std::string deny_line = "{\"permission\":\"deny\"}\n";
  const std::string big_event = big_cursor_event();
  using Pid = const std::atomic<int>&;
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string event;
    // The application's side, given the run's process id.
    std::function<void(int fd, Pid pid)> application;
    // Feeds standard input (the event) and closes it, or leaves it open.
    std::function<void(JobRun& run, const std::string& event)> input;
    std::string want_out;
    int want_status = 0;
  };
  const auto whole_input = [](JobRun& run, const std::string& event) {
    run.feed(event);
    run.close_input();
  };
  const auto deny_after = [deny_frame](std::vector<std::string> before) {
    return [deny_frame, before](int fd, Pid pid) {
      testing_support::read_line(fd);
      for (const std::string& frame : before) ASSERT_TRUE(testing_support::write_all(fd, frame));
      std::this_thread::sleep_for(50ms);
      stop_and_continue(pid, 150ms);
      std::this_thread::sleep_for(50ms);
      ASSERT_TRUE(testing_support::write_all(fd, deny_frame));
      testing_support::read_to_end(fd);
    };
  };
  const auto deny_at_once = [deny_frame](int fd, Pid) {
    testing_support::read_line(fd);
    ASSERT_TRUE(testing_support::write_all(fd, deny_frame));
    testing_support::read_to_end(fd);
  };
  const Case cases[] = {
      {"waiting for the first frame",
       {"cursor", "beforeShellExecution"},
       CURSOR_SHELL_EVENT,
       deny_after({}),
       whole_input,
       deny_line},
      {"waiting for the final frame after a hold",
       {"cursor", "beforeShellExecution"},
       CURSOR_SHELL_EVENT,
       deny_after({"{\"hold\":true}\n"}),
       whole_input,
       deny_line},
      {"sending a request the application reads late",
       {"cursor", "beforeShellExecution"},
       big_event,
       [deny_frame](int fd, Pid pid) {
         // Twice: the first stop ends the send call under way with what it wrote so far,
         // the second meets the next call before it has written anything.
         std::this_thread::sleep_for(30ms);
         stop_and_continue(pid, 80ms);
         std::this_thread::sleep_for(30ms);
         stop_and_continue(pid, 80ms);
         std::this_thread::sleep_for(30ms);
         testing_support::read_line(fd);
         ASSERT_TRUE(testing_support::write_all(fd, deny_frame));
         testing_support::read_to_end(fd);
       },
       whole_input,
       deny_line},
      {"reading a slow standard input",
       {"cursor", "beforeShellExecution"},
       CURSOR_SHELL_EVENT,
       deny_at_once,
       [](JobRun& run, const std::string& event) {
         run.feed(event.substr(0, 20));
         std::this_thread::sleep_for(50ms);
         stop_and_continue(run.pid(), 200ms);
         std::this_thread::sleep_for(50ms);
         run.feed(event.substr(20));
         run.close_input();
       },
       deny_line},
      {"awaiting the end of an open standard input",
       {"cursor", "beforeShellExecution"},
       CURSOR_SHELL_EVENT,
       deny_at_once,
       [](JobRun& run, const std::string& event) {
         // Stopped within the 100 ms that a complete event waits for the end of input,
         // which never comes: the run goes on with the event once continued.
         run.feed(event);
         stop_and_continue(run.pid(), 200ms);
       },
       deny_line},
      {"ctl, waiting for the control reply",
       {"ctl", "snapshot"},
       "",
       [](int fd, Pid pid) {
         testing_support::read_line(fd);
         std::this_thread::sleep_for(50ms);
         stop_and_continue(pid, 150ms);
         std::this_thread::sleep_for(50ms);
         ASSERT_TRUE(testing_support::write_all(fd, OK_FRAME));
         testing_support::read_to_end(fd);
       },
       [](JobRun&, const std::string&) {},
       OK_INDENTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<const std::atomic<int>*> pid{nullptr};
    FakePeer peer([&](int fd) {
      while (pid.load() == nullptr) std::this_thread::sleep_for(1ms);
      c.application(fd, *pid.load());
    });
    JobRun run(run_options(peer.path(), c.args, ""));
    pid = &run.pid();
    c.input(run, c.event);
    const RunResult r = run.wait();
    expect_ended(r, c.want_status, c.want_out, "");
    EXPECT_EQ(peer.accepted(), 1);
  }
}

// Going on after an interruption is for stops only: a signal that ends the process still
// ends it, at once, in the middle of a wait.
TEST(JobControlE2e, ASignalThatEndsTheRunStillEndsIt) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"cursor", "beforeShellExecution"},
        std::vector<std::string>{"ctl", "snapshot"}}) {
    SCOPED_TRACE(args[0]);
    std::atomic<const std::atomic<int>*> pid{nullptr};
    FakePeer peer([&](int fd) {
      testing_support::read_line(fd);
      while (pid.load() == nullptr) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(50ms);
      ASSERT_EQ(::kill(pid.load()->load(), SIGTERM), 0);
      testing_support::read_to_end(fd);
    });
    JobRun run(run_options(peer.path(), args, ""));
    pid = &run.pid();
    run.feed(CURSOR_SHELL_EVENT);
    run.close_input();
    const RunResult r = run.wait();
    EXPECT_EQ(r.signal, SIGTERM) << "a run that waited on would end by itself";
    EXPECT_EQ(r.out, "");
  }
}

// Stopped while it waits for the connection, the run still takes one that comes within
// the connect wait.
TEST(JobControlE2e, AStopAndContinueDuringTheConnectWaitLosesNoConnection) {
  // A listener that accepts nothing, with its backlog full, holds the hook's connect.
  FakePeer peer(nullptr, /*backlog=*/0, /*accept_connections=*/false);
  const std::vector<velmar_posix::UniqueFd> fillers = testing_support::fill_backlog(peer.path());
  ASSERT_FALSE(fillers.empty());
  if (!testing_support::full_backlog_holds_connects(peer.path())) {
    GTEST_SKIP() << "a connect to a full backlog is refused here, not held";
  }
  JobRun run(run_options(peer.path(), {"cursor", "beforeShellExecution"}, ""));
  run.feed(CURSOR_SHELL_EVENT);
  run.close_input();  // the 300 ms of the connect wait start about now
  std::this_thread::sleep_for(20ms);
  stop_and_continue(run.pid(), 60ms);
  for (std::size_t i = 0; i < fillers.size(); ++i) {
    ASSERT_TRUE(peer.accept_waiting(5s).valid());
  }
  const velmar_posix::UniqueFd hook = peer.accept_waiting(5s);
  ASSERT_TRUE(hook.valid());
  testing_support::read_line(hook.get());
  ASSERT_TRUE(testing_support::write_all(hook.get(), "{\"output\":{\"permission\":\"deny\"}}\n"));
  const RunResult r = run.wait();
  expect_ended(r, 0, "{\"permission\":\"deny\"}\n", "");
}

// An answer that reached the socket while the run was stopped is taken when the run goes
// on, even when its deadline passed meanwhile: it would have been taken without the pause.
// Part of a frame is not an answer.
TEST(JobControlE2e, AnAnswerThatCameWhileStoppedIsTakenAfterTheDeadline) {
  const std::string deny_frame = "{\"output\":{\"permission\":\"deny\"}}\n";
  const std::string deny_line = "{\"permission\":\"deny\"}\n";
  const std::string hold_frame = "{\"hold\":true}\n";
  const std::vector<std::string> cursor = {"cursor", "beforeShellExecution"};
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string while_stopped;          // written once the run has stopped
    std::chrono::milliseconds stopped;  // beyond the run's deadline
    std::string after;                  // written once the run goes on
    std::string want_out;
  };
  const Case cases[] = {
      {"the answer", cursor, deny_frame, 1500ms, "", deny_line},
      {"a hold and the answer", cursor, hold_frame + deny_frame, 1500ms, "", deny_line},
      {"a hold, the answer once the run goes on", cursor, hold_frame, 1500ms, deny_frame,
       deny_line},
      // All but the line feed: read as it is, it would be a deny.
      {"the answer without its line feed, which comes once the run goes on", cursor,
       deny_frame.substr(0, deny_frame.size() - 1), 1500ms, "\n", FALLBACK},
      {"ctl, the reply", {"ctl", "snapshot"}, OK_FRAME, 5500ms, "", OK_INDENTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<const std::atomic<int>*> pid{nullptr};
    FakePeer peer([&](int fd) {
      testing_support::read_line(fd);
      while (pid.load() == nullptr) std::this_thread::sleep_for(1ms);
      stop(*pid.load());
      ASSERT_TRUE(testing_support::write_all(fd, c.while_stopped));
      std::this_thread::sleep_for(c.stopped);
      ASSERT_EQ(::kill(pid.load()->load(), SIGCONT), 0);
      std::this_thread::sleep_for(100ms);
      testing_support::write_all(fd, c.after);  // the run may have ended already
      testing_support::read_to_end(fd);
    });
    JobRun run(run_options(peer.path(), c.args, ""));
    pid = &run.pid();
    if (c.args[0] != "ctl") run.feed(CURSOR_SHELL_EVENT);
    run.close_input();
    expect_ended(run.wait(), 0, c.want_out, "");
    EXPECT_EQ(peer.accepted(), 1);
  }
}

// Nor does a stop and continue make a wait longer: time spent stopped counts. With an
// application that never answers, a run stopped for 0.2 s in the middle of its wait ends
// by that wait's deadline, as it would have without the pause. A wait that began again
// with its whole time limit after the continue would end 0.7 s or more later.
TEST(JobControlE2e, AStopAndContinueMakesNoWaitLonger) {
  using Clock = std::chrono::steady_clock;
  enum class Application { kReadsAndNeverAnswers, kNeverReads, kNeverAccepts };
  const std::string big_event = big_cursor_event();
  // What a run may take beyond its deadline to print the fallback and end, on a busy
  // machine.
  constexpr std::chrono::milliseconds MARGIN = 500ms;
#ifdef VELMAR_SANITIZED
  // ThreadSanitizer waits a second at exit while another thread runs: the connect worker,
  // still in its connect.
  constexpr std::chrono::milliseconds WORKER_AT_EXIT = 1500ms;
#else
  constexpr std::chrono::milliseconds WORKER_AT_EXIT = 0ms;
#endif
  struct Case {
    const char* what;
    Application application;
    std::string event;
    std::chrono::milliseconds limit;  // of the wait that the run is stopped in
    // When the run is stopped: counted from the application's first sight of the run (the
    // request read, or the connection accepted), or else from the end of the input; the
    // run took its deadline before either.
    std::chrono::milliseconds stop_at;
    std::chrono::milliseconds at_exit;  // what the end of the run may take beyond MARGIN
  };
  const Case cases[] = {
      {"waiting for the first frame (1 s)", Application::kReadsAndNeverAnswers, CURSOR_SHELL_EVENT,
       1000ms, 500ms, 0ms},
      {"sending a request that is never read (1 s)", Application::kNeverReads, big_event, 1000ms,
       500ms, 0ms},
      {"waiting for the connection (300 ms)", Application::kNeverAccepts, CURSOR_SHELL_EVENT, 300ms,
       100ms, WORKER_AT_EXIT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<bool> over{false};
    std::atomic<Clock::rep> seen_at{0};  // the application's first sight of the run
    const bool accepts = c.application != Application::kNeverAccepts;
    FakePeer peer(
        [&](int fd) {
          if (c.application == Application::kReadsAndNeverAnswers) testing_support::read_line(fd);
          seen_at = Clock::now().time_since_epoch().count();
          for (int i = 0; i < 2000 && !over.load(); ++i) std::this_thread::sleep_for(5ms);
        },
        /*backlog=*/accepts ? 16 : 0, accepts);
    std::vector<velmar_posix::UniqueFd> fillers;
    if (!accepts) {
      // A listener that accepts nothing, with its backlog full, holds the run's connect.
      fillers = testing_support::fill_backlog(peer.path());
      ASSERT_FALSE(fillers.empty());
      if (!testing_support::full_backlog_holds_connects(peer.path())) {
        std::printf("[          ] skipped: a connect to a full backlog is refused here\n");
        continue;
      }
    }
    JobRun run(run_options(peer.path(), {"cursor", "beforeShellExecution"}, ""));
    run.feed(c.event);
    run.close_input();
    const Clock::time_point input_ended = Clock::now();
    Clock::time_point counted_from = input_ended;
    if (accepts) {
      for (int i = 0; i < 2000 && seen_at.load() == 0; ++i) std::this_thread::sleep_for(1ms);
      ASSERT_NE(seen_at.load(), 0) << "the application never saw the run";
      counted_from = Clock::time_point(Clock::duration(seen_at.load()));
    }
    std::this_thread::sleep_until(counted_from + c.stop_at);
    stop_and_continue(run.pid(), 200ms);
    const RunResult r = run.wait();
    const Clock::time_point ended = Clock::now();
    over = true;
    expect_ended(r, 0, FALLBACK, "");
    EXPECT_GE(ended - input_ended, c.limit) << "the wait was cut short";
    EXPECT_LT(ended - counted_from, c.limit + MARGIN + c.at_exit)
        << "the pause made the wait longer: "
        << std::chrono::duration_cast<std::chrono::milliseconds>(ended - counted_from).count()
        << " ms";
  }
}

#ifdef VELMAR_FAILING_ALLOCATOR_BIN

// Every allocation of a run fails in turn, one per run: the hook still ends with status 0,
// silent or with one of the lines the run could print, and ctl with status 0 and its
// output or status 2 and one line of message.
TEST(RunConditionsE2e, AnyFailingAllocationEndsTheRunAsItShould) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string input;
    std::vector<testing_support::Step> reply;
    std::vector<std::string> outputs;  // what a hook run may print
  };
  const std::string repeated =
      "{\"hook_event_name\":\"preToolUse\",\"a\":1,\"a\":[2,{\"b\":\"c\"}]}";
  const Case cases[] = {
      {"reply",
       {"claude", "PreToolUse"},
       "{\"tool_input\":{\"x\":[1,2.5,\"y\"]}}",
       {{0ms, OK_FRAME}},
       {"", OK_LINE}},
      {"hold, then reply",
       {"codex", "Stop"},
       "{}",
       {{0ms, "{\"hold\":true}\n"}, {0ms, OK_FRAME}},
       {"", OK_LINE}},
      {"fallback event, reply",
       {"cursor", "beforeShellExecution"},
       CURSOR_SHELL_EVENT,
       {{0ms, OK_FRAME}},
       {"", FALLBACK, OK_LINE}},
      {"repeated names, reply", {"cursor"}, repeated, {{0ms, OK_FRAME}}, {"", FALLBACK, OK_LINE}},
      {"control", {"ctl", "snapshot"}, "", {{0ms, OK_FRAME}}, {}},
  };
  testing_support::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Received request;
    FakePeer peer(testing_support::answer(request, c.reply));
    const bool control = c.args[0] == "ctl";
    int allocations = 0;
    for (int n = 1;; ++n) {
      ASSERT_LT(n, 5000) << "more allocations than a run should make";
      SCOPED_TRACE("failing allocation " + std::to_string(n));
      const std::string mark = dir.path() + "/reached-" + std::to_string(n);
      RunOptions options = run_options(peer.path(), c.args, c.input);
      set_env(options, "VELMAR_TEST_FAIL_ALLOCATION", std::to_string(n));
      set_env(options, "VELMAR_TEST_FAIL_ALLOCATION_MARK", mark);
      const RunResult r = testing_support::run_binary(VELMAR_FAILING_ALLOCATOR_BIN, options);
      EXPECT_FALSE(r.timed_out);
      EXPECT_EQ(r.signal, 0);
      if (control) {
        if (r.exit_status == 0) {
          EXPECT_EQ(r.out, OK_INDENTED);
          EXPECT_EQ(r.err, "");
        } else {
          EXPECT_EQ(r.exit_status, 2);
          EXPECT_EQ(r.out, "");
          EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
          EXPECT_EQ(r.err.back(), '\n');
        }
      } else {
        expect_clean(r);
        EXPECT_NE(std::find(c.outputs.begin(), c.outputs.end(), r.out), c.outputs.end()) << r.out;
      }
      struct stat st {};
      if (::stat(mark.c_str(), &st) != 0) break;  // the run made fewer than n allocations
      allocations = n;
      if (HasFailure()) break;
    }
    EXPECT_GT(allocations, 0);
    std::printf("[          ] %s: %d allocations, each failed once\n", c.what, allocations);
  }
}

#endif

}  // namespace
