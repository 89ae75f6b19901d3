// The built velmar-monitor under conditions that used to block it: an output nobody reads,
// a listener on its path that accepts nothing, too few descriptors, and the deepest
// requests the hook sends.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/fake_peer.h"
#include "testing/monitor_process.h"
#include "testing/run_binary.h"
#include "velmar_posix/unix_socket.h"
#include "velmar_protocol/json.h"

extern char** environ;

namespace testing_support {
namespace {

// The monitor started by /bin/sh (so that `limits`, shell commands such as "ulimit -n 32",
// apply to it), its standard output a pipe this test reads only when told to, its
// standard error a file.
class BareMonitor {
 public:
  BareMonitor(const std::string& limits, std::vector<std::string> args, const TempDir& dir)
      : err_path_(dir.path() + "/monitor.err") {
    int out[2];
    if (::pipe(out) != 0) return;
    out_.reset(out[0]);
    velmar_posix::UniqueFd write_end(out[1]);
    ::fcntl(out_.get(), F_SETFD, FD_CLOEXEC);
    ::fcntl(out_.get(), F_SETFL, O_NONBLOCK);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
    posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    std::vector<std::string> words = {"sh", "-c", limits + "; exec \"$0\" \"$@\"", MONITOR};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, "/bin/sh", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~BareMonitor() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }
  std::string errors() const { return read_file(err_path_); }

  // Reads standard output until it holds `text` or `timeout` passes.
  bool read_until(std::string_view text, milliseconds timeout = seconds(10)) {
    const Clock::time_point end = Clock::now() + timeout;
    while (!contains(output_, text) && Clock::now() < end) {
      pollfd p{out_.get(), POLLIN, 0};
      ::poll(&p, 1, 50);
      char chunk[65536];
      for (ssize_t n; (n = ::read(out_.get(), chunk, sizeof chunk)) > 0;) {
        output_.append(chunk, static_cast<std::size_t>(n));
      }
    }
    return contains(output_, text);
  }
  const std::string& output() const { return output_; }

  // Reads at most `limit` bytes of what standard output holds now; false at its end.
  bool read_some(std::size_t limit) {
    std::vector<char> chunk(limit);
    const ssize_t n = ::read(out_.get(), chunk.data(), chunk.size());
    if (n > 0) output_.append(chunk.data(), static_cast<std::size_t>(n));
    return n != 0;
  }

  // Sends `sig` and gives the exit status, -1 when it has not ended within `timeout`.
  int stop(int sig, milliseconds timeout) {
    ::kill(pid_, sig);
    const std::optional<int> status = exit_status_by(pid_, Clock::now() + timeout);
    if (!status) return -1;
    pid_ = -1;
    return *status;
  }

  // Processor time used so far, from /proc; nothing where there is none.
  std::optional<milliseconds> cpu_time() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t paren = text.rfind(')');
    if (paren == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(paren + 2));
    std::string field;
    long long ticks = 0;
    for (int i = 3; fields >> field; ++i) {
      if (i == 14 || i == 15) ticks += std::stoll(field);  // utime, stime
      if (i == 15) break;
    }
    return milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
  }

 private:
  static std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string err_path_;
  velmar_posix::UniqueFd out_;
  pid_t pid_ = -1;
  std::string output_;
};

std::string event_of_bytes(std::size_t bytes) {
  return R"({"hook_event_name":"Stop","text":")" + std::string(bytes, 'x') + "\"}";
}

// Standard output is a pipe nobody reads while it fills: every hook and control request
// is still answered at once, Ctrl-C still stops the monitor, and once the reader comes
// back the next block says how many were dropped.
TEST(MonitorUnreadOutput, AnswersEveryoneAndCountsWhatItDropped) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string note;  // how the next block tells of the dropped ones
  };
  const Case cases[] = {
      {"text", {"--full"}, " blocks of output dropped: the output was not read in time\n"},
      {"--json", {"--json"}, R"("kind":"dropped",)"},
  };
  constexpr int HOOKS = 20;
  const std::string big = event_of_bytes(64 * 1024);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string socket = dir.path() + "/velmar.sock";
    std::vector<std::string> args = {"--socket", socket, "--reply", R"({"ok":1})"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    BareMonitor monitor("true", args, dir);
    ASSERT_GT(monitor.pid(), 0);
    for (int i = 0; i < 100 && ::access(socket.c_str(), F_OK) != 0; ++i) {
      std::this_thread::sleep_for(milliseconds(20));
    }

    const auto answered_on_time = [&](int count) {
      milliseconds slowest{0};
      for (int i = 0; i < count; ++i) {
        const RunResult hook = run_hook(socket, {"claude", "Stop"}, big);
        EXPECT_EQ(hook.out, "{\"ok\":1}\n") << "hook " << i;
        EXPECT_LT(hook.elapsed, milliseconds(1000)) << "hook " << i;
        slowest = std::max(slowest, hook.elapsed);
      }
      const RunResult ctl = run_hook(socket, {"ctl", "snapshot"});
      EXPECT_EQ(ctl.exit_status, 0);
      EXPECT_LT(ctl.elapsed, milliseconds(1000));
      std::printf("measured (%s): slowest of %d hooks %lld ms, ctl %lld ms, output unread\n",
                  c.name, count, static_cast<long long>(slowest.count()),
                  static_cast<long long>(ctl.elapsed.count()));
    };
    answered_on_time(HOOKS);  // 20 x 64 KiB: more than the pipe and the buffer hold

    // The reader comes back: what was kept comes out, then the note with the next block.
    ASSERT_TRUE(monitor.read_until("\"ok\":1")) << monitor.errors();
    EXPECT_EQ(run_hook(socket, {"claude", "Stop"}, R"({"last":1})").out, "{\"ok\":1}\n");
    ASSERT_TRUE(monitor.read_until(c.note)) << monitor.output().substr(0, 2000);
    EXPECT_TRUE(monitor.read_until("last")) << "the block after the note";

    // Full again, and Ctrl-C: the monitor ends well within the time it gives its output.
    answered_on_time(HOOKS);
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(monitor.stop(SIGINT, seconds(5)), 0);
    EXPECT_LT(Clock::now() - start, seconds(3));
    EXPECT_FALSE(::access(socket.c_str(), F_OK) == 0) << "the socket is removed";
  }
}

// What a --json output holds: whole lines only, the relayed events' lines and the
// drops the "dropped" lines count.
struct JsonOutput {
  std::size_t relays = 0;
  std::size_t fired = 0;  // the line of what fired, written at the stop
  std::uint64_t dropped = 0;
  std::vector<std::size_t> relay_sizes;  // each relay line's length
  std::string fault;                     // the first line that is not a whole record
};

JsonOutput read_json_output(const std::string& text) {
  JsonOutput seen;
  if (!text.empty() && text.back() != '\n') {
    seen.fault =
        "ends in a cut record of " + std::to_string(text.size() - text.rfind('\n') - 1) + " bytes";
  }
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    auto value = velmar_protocol::parse(line, 1000);
    if (!value || !value.value().is_object()) {
      if (seen.fault.empty()) seen.fault = "not JSON: " + line.substr(0, 200);
      continue;
    }
    const velmar_protocol::Value* kind = value.value().find("kind");
    if (kind == nullptr || !kind->is_string()) continue;
    if (kind->as_string() == "relay") {
      ++seen.relays;
      seen.relay_sizes.push_back(line.size());
    }
    if (kind->as_string() == "fired") ++seen.fired;
    if (kind->as_string() == "dropped") {
      seen.dropped += value.value().find("dropped")->as_uint();
    }
  }
  return seen;
}

// Records larger than the whole output buffer, written to a plain file, come out whole:
// the buffer empties first, then they go.
TEST(MonitorJsonOutput, RecordsLargerThanTheBufferGoOutWhole) {
  TempDir dir;
  const std::string socket = dir.path() + "/velmar.sock";
  const std::string file = dir.path() + "/out.json";
  BareMonitor monitor("exec >'" + file + "'", {"--socket", socket, "--json"}, dir);
  for (int i = 0; i < 100 && ::access(socket.c_str(), F_OK) != 0; ++i) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  const std::size_t sizes[] = {1'100'000, 3'000'000, 1'100'000};
  for (std::size_t size : sizes) {
    EXPECT_EQ(run_hook(socket, {"claude", "Stop"}, event_of_bytes(size)).exit_status, 0);
  }
  ASSERT_EQ(monitor.stop(SIGTERM, seconds(10)), 0);
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  const JsonOutput seen = read_json_output(text.str());
  EXPECT_EQ(seen.fault, "");
  EXPECT_EQ(seen.dropped, 0u);
  ASSERT_EQ(seen.relays, 3u);
  EXPECT_EQ(seen.fired, 1u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_GT(seen.relay_sizes[i], sizes[i]);
}

// A reader slower than the hooks: every request is either written or counted in a
// "dropped" line, the last of them written at the stop, and the output ends after a
// whole record.
TEST(MonitorJsonOutput, ASlowReaderGetsWholeRecordsAndACountOfTheRest) {
  struct Case {
    const char* name;
    std::size_t bytes_per_second;
  };
  constexpr int HOOKS = 400;
  constexpr int PARALLEL = 4;
  const std::string event = event_of_bytes(6000);
  for (const Case& c : {Case{"50 KB/s", 50'000}, Case{"200 KB/s", 200'000}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string socket = dir.path() + "/velmar.sock";
    BareMonitor monitor("true", {"--socket", socket, "--json"}, dir);
    for (int i = 0; i < 100 && ::access(socket.c_str(), F_OK) != 0; ++i) {
      std::this_thread::sleep_for(milliseconds(20));
    }
    std::atomic<bool> reading{true};
    std::thread reader([&] {
      // Takes bytes_per_second / 20 every 50 ms, until the monitor has ended.
      while (reading) {
        std::this_thread::sleep_for(milliseconds(50));
        static_cast<void>(monitor.read_some(c.bytes_per_second / 20));
      }
      while (monitor.read_some(65536)) {
      }
    });
    std::vector<std::thread> hooks;
    for (int t = 0; t < PARALLEL; ++t) {
      hooks.emplace_back([&] {
        for (int i = 0; i < HOOKS / PARALLEL; ++i) {
          EXPECT_EQ(run_hook(socket, {"claude", "Stop"}, event).exit_status, 0);
        }
      });
    }
    for (std::thread& t : hooks) t.join();
    EXPECT_EQ(monitor.stop(SIGTERM, seconds(20)), 0);
    reading = false;
    reader.join();
    const JsonOutput seen = read_json_output(monitor.output());
    EXPECT_EQ(seen.fault, "");
    // Under a sanitizer the hooks are too slow to outrun the reader.
    if (!SANITIZED) {
      EXPECT_GT(seen.dropped, 0u) << "the reader is slower than the hooks";
    }
    // The line of what fired is one more record: written, or counted with the others.
    EXPECT_EQ(seen.relays + seen.fired + seen.dropped, static_cast<std::size_t>(HOOKS) + 1);
  }
}

// A program listens on the path but accepts nothing and its queue is full: the check
// gives up in bounded time, says so, and leaves the path alone.
TEST(MonitorStartUp, AStuckListenerOnThePathIsReportedNotWaitedFor) {
#ifndef __linux__
  // macOS refuses a connection to a full queue with ECONNREFUSED, as it refuses one to a
  // socket file nobody listens on: the two cannot be told apart there.
  GTEST_SKIP() << "a full queue looks like a stale socket on this system";
#endif
  FakePeer stuck([](int) {}, 1, /*accept_connections=*/false);
  const std::vector<velmar_posix::UniqueFd> queued = fill_backlog(stuck.path());
  RunOptions options;
  options.args = {"--socket", stuck.path()};
  options.timeout = seconds(10);
  const RunResult run = run_binary(MONITOR, options);
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_FALSE(run.timed_out);
  EXPECT_LT(run.elapsed, seconds(4));
  EXPECT_EQ(run.err, "velmar-monitor: a program listens on " + stuck.path() +
                         " but does not accept connections (its queue is full); leaving it "
                         "alone\n");
  struct stat st {};
  EXPECT_EQ(::lstat(stuck.path().c_str(), &st), 0) << "still there";
}

// With 32 descriptors and 60 clients that send nothing, accept() runs out: the monitor
// says so once, does not spin, and serves again once descriptors are free.
TEST(MonitorStartUp, OutOfDescriptorsItRestsInsteadOfSpinning) {
  TempDir dir;
  const std::string socket = dir.path() + "/velmar.sock";
  BareMonitor monitor("ulimit -n 32", {"--socket", socket, "--reply", R"({"ok":1})"}, dir);
  ASSERT_TRUE(monitor.read_until("listening on")) << monitor.errors();
  std::vector<velmar_posix::UniqueFd> idle;
  sockaddr_un address;
  const std::optional<std::size_t> size = velmar_posix::fill_socket_address(socket, address);
  ASSERT_TRUE(size);
  const Clock::time_point give_up = Clock::now() + seconds(5);
  while (idle.size() < 60 && Clock::now() < give_up) {
    velmar_posix::UniqueFd fd = velmar_posix::new_unix_socket(/*nonblocking=*/true);
    // A full queue refuses at once: again once the monitor has taken some.
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address),
                  static_cast<socklen_t>(*size)) == 0) {
      idle.push_back(std::move(fd));
    } else {
      std::this_thread::sleep_for(milliseconds(5));
    }
  }
  ASSERT_TRUE(monitor.read_until("out of file descriptors")) << monitor.output();
  const std::optional<milliseconds> before = monitor.cpu_time();
  std::this_thread::sleep_for(milliseconds(1500));
  const std::optional<milliseconds> after = monitor.cpu_time();
  if (before && after) {
    std::printf("measured: %lld ms of processor time in 1500 ms out of descriptors\n",
                static_cast<long long>((*after - *before).count()));
    EXPECT_LT(*after - *before, milliseconds(300)) << "spins";
  }
  idle.clear();  // they hang up: descriptors are free again
  const RunResult hook = run_hook(socket, {"claude", "Stop"}, R"({"x":1})");
  EXPECT_EQ(hook.out, "{\"ok\":1}\n");
  EXPECT_TRUE(monitor.read_until("reply: {\"output\":{\"ok\":1}}")) << monitor.output();
  const std::string& shown = monitor.output();
  EXPECT_EQ(shown.find("out of file descriptors"), shown.rfind("out of file descriptors"))
      << "said once";
  EXPECT_EQ(monitor.stop(SIGTERM, seconds(5)), 0);
}

std::string nested(std::size_t levels, std::string_view inside) {
  return std::string(levels, '[') + std::string(inside) + std::string(levels, ']');
}

// The deepest event the hook reads (127 levels) is answered, and so is a ctl answer
// carrying the deepest answer ctl reads; both show up in the --json record.
TEST(MonitorDeepRequests, AreReadAsDeepAsTheHookSendsThem) {
  TempDir dir;
  const std::string socket = dir.path() + "/velmar.sock";
  MonitorProcess monitor({"--socket", socket, "--json", "--reply", R"({"ok":1})", "--ctl-reply",
                          R"({"output":{"ok":2}})"},
                         {.separate_errors = true});
  ASSERT_TRUE(monitor.wait_for("listening on")) << monitor.errors();
  const std::string deepest = "{\"a\":" + nested(126, "1") + "}";  // 127 levels
  const RunResult hook = run_hook(socket, {"claude", "PreToolUse"}, deepest);
  expect_clean(hook);
  EXPECT_EQ(hook.out, "{\"ok\":1}\n");
  const RunResult ctl = run_hook(socket, {"ctl", "answer", "1", nested(127, "")});
  EXPECT_EQ(ctl.exit_status, 0) << ctl.err;
  EXPECT_EQ(ctl.out, "{\n  \"ok\": 2\n}\n");
  EXPECT_EQ(monitor.stop(), 0);
  EXPECT_TRUE(contains(monitor.output(), R"("number":1,"kind":"relay")")) << monitor.output();
  EXPECT_TRUE(contains(monitor.output(), R"("number":2,"kind":"control")")) << monitor.output();
  EXPECT_FALSE(contains(monitor.errors(), "recursion limit")) << monitor.errors();
}

// The stop message tells what happened to the socket: removed only when it was this
// monitor's own.
TEST(MonitorStop, SaysRemovedOnlyWhenItRemovedItsOwnSocket) {
  for (const bool taken_over : {false, true}) {
    SCOPED_TRACE(taken_over ? "taken over" : "its own");
    TempDir dir;
    const std::string socket = dir.path() + "/velmar.sock";
    MonitorProcess monitor({"--socket", socket});
    ASSERT_TRUE(monitor.wait_for("listening on")) << monitor.output();
    if (taken_over) {
      ASSERT_EQ(::unlink(socket.c_str()), 0);
      std::ofstream(socket) << "another's";
    }
    EXPECT_EQ(monitor.stop(), 0);
    EXPECT_EQ(contains(monitor.output(), "velmar-monitor: stopped, " + socket + " removed\n"),
              !taken_over)
        << monitor.output();
    EXPECT_EQ(contains(monitor.output(), "velmar-monitor: stopped, " + socket +
                                             " left alone: it is no longer this monitor's "
                                             "socket\n"),
              taken_over)
        << monitor.output();
  }
}

}  // namespace
}  // namespace testing_support
