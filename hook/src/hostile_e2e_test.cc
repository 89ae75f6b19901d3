// End-to-end tests of the built program against applications that misbehave: the hook
// ends silently (or with the Cursor fallback) and ctl with its message, each in time.
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#if __has_include(<libproc.h>)
#include <libproc.h>
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testing/fake_peer.h"
#include "testing/run_binary.h"
#include "velmar_protocol/messages.h"

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using testing_support::FakePeer;
using testing_support::RunOptions;
using testing_support::RunResult;

constexpr milliseconds HOOK_DEADLINE = 1000ms;
constexpr milliseconds CTL_DEADLINE = 5000ms;
// Room for start-up and scheduling on a loaded machine.
constexpr milliseconds SLACK = 2000ms;
// How long a script waits at most for the client before it gives up on its own.
constexpr milliseconds SCRIPT_PATIENCE = 15000ms;

const std::string FALLBACK = "{\"permission\":\"allow\"}\n";
const std::string NO_REPLY = "Velmar did not return a control reply within 5 seconds\n";
const std::string DENY_FRAME = "{\"output\":{\"permission\":\"deny\"}}\n";
const std::string DENY_LINE = "{\"permission\":\"deny\"}\n";
constexpr char NUL_FRAME[] = "{\"output\":\"a\0b\"}\n";
const std::string DENY_INDENTED = "{\n  \"permission\": \"deny\"\n}\n";

// Writes all of bytes with blocking sends that never raise SIGPIPE; false once the client
// has gone.
bool send_bytes(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// poll's report that the client has closed its end, also while unread bytes wait: Linux
// has POLLRDHUP for it; macOS has no such flag, and its poll reports the end of the stream
// as POLLHUP when POLLHUP is asked for.
#ifdef POLLRDHUP
constexpr short CLIENT_CLOSED = POLLRDHUP;
#else
constexpr short CLIENT_CLOSED = POLLHUP;
#endif

// Waits until the client has closed its end, without reading anything.
void wait_for_hangup(int fd) {
  pollfd p{fd, CLIENT_CLOSED, 0};
  const auto end = std::chrono::steady_clock::now() + SCRIPT_PATIENCE;
  while (std::chrono::steady_clock::now() < end) {
    const int n = ::poll(&p, 1, 100);
    if (n > 0 && (p.revents & (CLIENT_CLOSED | POLLHUP | POLLERR)) != 0) return;
  }
}

void read_request(int fd) { testing_support::read_line(fd, SCRIPT_PATIENCE); }

// Waits until the whole request line has arrived, leaving it unread.
void wait_for_unread_request(int fd) {
  std::vector<char> buffer(1 << 16);
  const auto end = std::chrono::steady_clock::now() + SCRIPT_PATIENCE;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n <= 0) return;
    if (std::memchr(buffer.data(), '\n', static_cast<std::size_t>(n)) != nullptr) return;
    std::this_thread::sleep_for(5ms);
  }
}

// Reads the request, writes bytes in one go and stays until the client leaves.
FakePeer::Script answers(std::string bytes) {
  return [bytes](int fd) {
    read_request(fd);
    if (send_bytes(fd, bytes)) wait_for_hangup(fd);
  };
}

std::string nested_reply(int levels) {
  // The object around the arrays is the first level.
  return "{\"output\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}\n";
}

struct Hostile {
  const char* name;
  FakePeer::Script script;
  // The hook's event carries about 8 MiB, more than the socket takes without a reader.
  bool large_request;
  // The run can only end by its deadline.
  bool ends_by_deadline;
  // What the hook prints for both agents; empty: no usable reply (Cursor falls back).
  std::string hook_out;
  int ctl_status;
  std::string ctl_out;
  std::string ctl_err;
};

std::vector<Hostile> hostile_applications() {
  const std::string drip =
      "{\"output\":{\"permission\":\"deny\",\"pad\":\"" + std::string(400, 'a') + "\"}}\n";
  return {
      // The baseline: a well-behaved application, so that the failures below mean something.
      {"WellBehaved", answers(DENY_FRAME), false, false, DENY_LINE, 0, DENY_INDENTED, ""},
      {"AcceptsAndNeverReads", wait_for_hangup, true, true, "", 2, "", NO_REPLY},
      {"DripsOneBytePer50ms",
       [drip](int fd) {
         read_request(fd);
         for (const char c : drip) {
           if (!send_bytes(fd, std::string_view(&c, 1))) return;
           std::this_thread::sleep_for(50ms);
         }
       },
       false, true, "", 2, "", NO_REPLY},
      {"SendsOneByteOverTheFrameLimitWithoutLineFeed",
       [](int fd) {
         read_request(fd);
         if (send_bytes(fd, std::string(velmar_protocol::MAX_FRAME_BYTES + 1, 'x'))) {
           wait_for_hangup(fd);
         }
       },
       false, false, "", 2, "", NO_REPLY},
      {"SendsGarbage", answers("garbage, not JSON\n"), false, false, "", 2, "", NO_REPLY},
      {"SendsAFrameWithANulByte", answers(std::string(NUL_FRAME, sizeof(NUL_FRAME) - 1)), false,
       false, "", 2, "", NO_REPLY},
      {"SendsInvalidUtf8", answers("{\"output\":\"\xc3\x28\"}\n"), false, false, "", 2, "",
       NO_REPLY},
      {"Sends128NestedArrays", answers(nested_reply(128)), false, false, "", 2, "", NO_REPLY},
      {"ClosesMidFrame",
       [](int fd) {
         read_request(fd);
         send_bytes(fd, "{\"output\":{\"permission\":\"deny\"");
       },
       false, false, "", 2, "", NO_REPLY},
      {"HoldsThenCloses",
       [](int fd) {
         read_request(fd);
         send_bytes(fd, "{\"hold\":true}\n");
       },
       false, false, "", 2, "", NO_REPLY},
      // The hook takes the final frame after the hold; ctl takes the first line, which has
      // no output. The garbage after them is never read.
      {"SendsTwoFramesInOneWriteThenGarbage",
       answers("{\"hold\":true}\n" + DENY_FRAME + "}{\x01\xff garbage"), false, false, DENY_LINE, 2,
       "", NO_REPLY},
      // Closing a Unix socket whose request is still unread resets the connection.
      {"ResetsTheConnection",
       [](int fd) {
         wait_for_unread_request(fd);
         const linger abort_on_close{1, 0};
         ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof(abort_on_close));
       },
       false, false, "", 2, "", NO_REPLY},
  };
}

enum class Mode { kCodexHook, kCursorHook, kControl };

struct Param {
  Hostile app;
  Mode mode;
};

const char* mode_name(Mode mode) {
  return mode == Mode::kCodexHook ? "Codex" : mode == Mode::kCursorHook ? "Cursor" : "Ctl";
}

std::string param_name(const ::testing::TestParamInfo<Param>& info) {
  return std::string(info.param.app.name) + "_" + mode_name(info.param.mode);
}

// How a failing case names its parameter.
void PrintTo(const Param& param, std::ostream* os) {
  *os << param.app.name << " against " << mode_name(param.mode);
}

std::vector<Param> all_params() {
  std::vector<Param> params;
  for (const Hostile& app : hostile_applications()) {
    for (const Mode mode : {Mode::kCodexHook, Mode::kCursorHook, Mode::kControl}) {
      params.push_back({app, mode});
    }
  }
  return params;
}

std::string hook_event(Mode mode, bool large) {
  std::string event = mode == Mode::kCursorHook
                          ? R"({"hook_event_name":"beforeShellExecution","command":"ls")"
                          : R"({"hook_event_name":"PreToolUse","tool_name":"Bash")";
  // Not a member that trimming touches, and below the frame limit: sent as it is.
  if (large) event += ",\"prompt\":\"" + std::string(8'000'000, 'p') + "\"";
  return event + "}";
}

class HostileApp : public ::testing::TestWithParam<Param> {};

TEST_P(HostileApp, EndsWithItsOutcomeWithinTheDeadline) {
  const Hostile& app = GetParam().app;
  const Mode mode = GetParam().mode;
  // How long the application held the connection: from the accept until its script
  // ended, which for the scripts that end by the deadline is when the client hung up.
  std::atomic<std::int64_t> held_ms{-1};
  FakePeer peer([&app, &held_ms](int fd) {
    const auto accepted = std::chrono::steady_clock::now();
    app.script(fd);
    held_ms.store(
        std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - accepted)
            .count());
  });

  RunOptions options;
  options.env.emplace_back("VELMAR_SOCKET", peer.path());
  options.timeout = 30s;
  if (mode == Mode::kControl) {
    options.args = {"ctl", "snapshot"};
    options.stdin_unreadable = true;
  } else {
    options.args = {mode == Mode::kCursorHook ? "cursor" : "codex"};
    options.stdin_bytes = hook_event(mode, app.large_request);
  }
  const RunResult r = testing_support::run_binary(VELMAR_HOOK_BIN, options);

  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(peer.accepted(), 1);
  const milliseconds deadline = mode == Mode::kControl ? CTL_DEADLINE : HOOK_DEADLINE;
  // Reading and parsing an 8 MiB event comes before the deadline starts.
  EXPECT_LT(r.elapsed, deadline + SLACK + (app.large_request ? 5000ms : 0ms));
  const auto until_script_end = std::chrono::steady_clock::now() + SCRIPT_PATIENCE;
  while (held_ms.load() < 0 && std::chrono::steady_clock::now() < until_script_end) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LT(held_ms.load(), (deadline + SLACK).count());
  if (app.ends_by_deadline) {
    EXPECT_GE(held_ms.load(), (deadline - 200ms).count());
  }

  if (mode == Mode::kControl) {
    EXPECT_EQ(r.exit_status, app.ctl_status);
    EXPECT_EQ(r.out, app.ctl_out);
    EXPECT_EQ(r.err, app.ctl_err);
    return;
  }
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "");
  if (mode == Mode::kCursorHook && app.hook_out.empty()) {
    EXPECT_EQ(r.out, FALLBACK);
  } else {
    EXPECT_EQ(r.out, app.hook_out);
  }
}

INSTANTIATE_TEST_SUITE_P(, HostileApp, ::testing::ValuesIn(all_params()), param_name);

// The descriptors of process pid that are sockets, with whether each is close-on-exec.
struct SocketFd {
  int fd;
  bool close_on_exec;
};

// The process at the other end of a connected socket, and the sockets of a process: from
// SO_PEERCRED and /proc on Linux, from LOCAL_PEERPID and proc_pidinfo on macOS.
#if defined(SO_PEERCRED)
pid_t peer_pid(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 ? cred.pid : 0;
}

std::vector<SocketFd> sockets_of(pid_t pid) {
  std::vector<SocketFd> sockets;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return sockets;
  while (const dirent* entry = ::readdir(d)) {
    if (entry->d_name[0] == '.') continue;
    char target[256] = {};
    const std::string link = dir + "/" + entry->d_name;
    if (::readlink(link.c_str(), target, sizeof(target) - 1) <= 0) continue;
    if (std::string_view(target).substr(0, 7) != "socket:") continue;
    // fdinfo holds the open flags in octal; O_CLOEXEC is 02000000.
    std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + entry->d_name);
    std::string key;
    std::string flags;
    while (info >> key >> flags && key != "flags:") {
    }
    const unsigned long bits = std::strtoul(flags.c_str(), nullptr, 8);
    sockets.push_back({std::atoi(entry->d_name), (bits & 02000000UL) != 0});
  }
  ::closedir(d);
  return sockets;
}
#elif defined(LOCAL_PEERPID)
pid_t peer_pid(int fd) {
  pid_t pid = 0;
  socklen_t len = sizeof(pid);
  return ::getsockopt(fd, SOL_LOCAL, LOCAL_PEERPID, &pid, &len) == 0 ? pid : 0;
}

std::vector<SocketFd> sockets_of(pid_t pid) {
  std::vector<SocketFd> sockets;
  std::vector<proc_fdinfo> fds(1024);
  const int bytes = ::proc_pidinfo(pid, PROC_PIDLISTFDS, 0, fds.data(),
                                   static_cast<int>(fds.size() * sizeof(proc_fdinfo)));
  if (bytes <= 0) return sockets;
  fds.resize(static_cast<std::size_t>(bytes) / sizeof(proc_fdinfo));
  for (const proc_fdinfo& fd : fds) {
    if (fd.proc_fdtype != PROX_FDTYPE_SOCKET) continue;
    socket_fdinfo info{};
    if (::proc_pidfdinfo(pid, fd.proc_fd, PROC_PIDFDSOCKETINFO, &info, sizeof(info)) <= 0) {
      continue;
    }
    sockets.push_back({fd.proc_fd, (info.pfi.fi_status & PROC_FP_CLEXEC) != 0});
  }
  return sockets;
}
#endif

// While the hook waits for its reply it holds exactly one socket, close-on-exec; right
// after the reply it hangs up, and its process is gone once it has exited.
TEST(HostileAppCleanup, HoldsOneSocketAndLeavesNothingOpenBehind) {
#if defined(SO_PEERCRED) || defined(LOCAL_PEERPID)
  pid_t client = 0;
  std::vector<SocketFd> held;
  bool hung_up = false;
  milliseconds hangup_after{0};
  {
    FakePeer peer([&](int fd) {
      read_request(fd);
      client = peer_pid(fd);
      held = sockets_of(client);
      const auto replied = std::chrono::steady_clock::now();
      if (!send_bytes(fd, DENY_FRAME)) return;
      char byte;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(SCRIPT_PATIENCE.count())) > 0) {
        hung_up = ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
      }
      hangup_after =
          std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - replied);
    });
    RunOptions options;
    options.args = {"cursor"};
    options.stdin_bytes = hook_event(Mode::kCursorHook, false);
    options.env.emplace_back("VELMAR_SOCKET", peer.path());
    const RunResult r = testing_support::run_binary(VELMAR_HOOK_BIN, options);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, DENY_LINE);
    EXPECT_EQ(r.err, "");
  }  // the peer's thread has ended: what the script saw is settled

  ASSERT_GT(client, 0);
  ASSERT_EQ(held.size(), 1u) << "sockets held by the hook while it waits for the reply";
  EXPECT_TRUE(held[0].close_on_exec);
  EXPECT_TRUE(hung_up) << "the hook's end stayed open after the reply";
  EXPECT_LT(hangup_after, SLACK);
  EXPECT_TRUE(sockets_of(client).empty());
  EXPECT_NE(::kill(client, 0), 0) << "the hook's process is still there";
#else
  GTEST_SKIP() << "needs a way to find the client process and its descriptors";
#endif
}

}  // namespace
