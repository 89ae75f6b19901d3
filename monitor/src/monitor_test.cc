// End-to-end tests: the built velmar-monitor with the built velmar-hook and its ctl mode.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/fake_peer.h"
#include "testing/monitor_process.h"
#include "testing/run_binary.h"
#include "velmar_posix/socket_path_limit.h"
#include "velmar_posix/unix_socket.h"

namespace testing_support {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing_support::Clock;
using testing_support::connect_to;
using testing_support::contains;
using testing_support::HOOK;
using testing_support::MONITOR;
using testing_support::MonitorProcess;
using testing_support::run_hook;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::TempDir;

// A realistic PreToolUse event from Claude Code.
constexpr std::string_view CLAUDE_PRE_TOOL_USE = R"({
  "session_id": "3f6b2c1e-8d4a-4e7b-9a21-5c0d7e9f1a42",
  "transcript_path": "/home/user/.claude/projects/-home-user-project/3f6b2c1e.jsonl",
  "cwd": "/home/user/project",
  "permission_mode": "default",
  "hook_event_name": "PreToolUse",
  "tool_name": "Bash",
  "tool_input": {"command": "npm run test -- --watch=false", "timeout": 120000},
  "tool_use_id": "toolu_01Fk3QmZ8vTn2XwLpR7sYbCd"
})";

// The two adjacent raw literals join into one line of JSON. The name in hook_event_name matches
// the beforeShellExecution argument that the hook gets in the cases using this event.
constexpr std::string_view CURSOR_SHELL = R"({"hook_event_name":"beforeShellExecution",)"
                                          R"("command":"rm -rf build","cwd":"/home/user/project"})";

// For command lines the monitor is expected to refuse: the caller gets the exit status, standard
// output and standard error of the finished process. A monitor that did start listening would not
// end by itself, hence the ten-second limit.
RunResult run_monitor_to_end(std::vector<std::string> args) {
  RunOptions options;
  options.args = std::move(args);
  options.timeout = seconds(10);
  return testing_support::run_binary(MONITOR, options);
}

// Gives the file type and the permission bits together, so a private socket is S_IFSOCK | 0600. It
// uses lstat, so a symlink is reported as itself and not as its target. A failed lstat gives 0,
// which the tests read as "nothing there"; an existing file has type bits and is never 0.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// Binds a socket at `path` and closes it without listening: a stale socket file.
void make_stale_socket(const std::string& path) {
  // Closing a bound Unix socket leaves its file behind, and this descriptor closes when the
  // function returns. That is what makes the file stale: it has the right type, but nobody accepts
  // on it.
  const velmar_posix::UniqueFd fd = velmar_posix::new_unix_socket();
  sockaddr_un address;
  const std::optional<std::size_t> size = velmar_posix::fill_socket_address(path, address);
  // The ASSERT macros return only from this helper, which must therefore return void; the calling
  // test carries on after a failure here. The check also has to come before *size is read for
  // bind().
  ASSERT_TRUE(size);
  ASSERT_EQ(
      ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), static_cast<socklen_t>(*size)),
      0);
}

// A file that is missing or cannot be read gives an empty string, so a comparison with "keep me"
// fails for a deleted file as well as for a changed one.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(MonitorEndToEnd, ShowsARelayedEventAndStopsCleanlyOnCtrlC) {
  if (std::getenv("VELMAR_SOCKET") != nullptr) GTEST_SKIP() << "the default socket is set aside";
  // The default socket, in a home folder without the application's folders yet: the
  // monitor makes them, for this user only, and names them from ~ in its messages.
  TempDir dir;
  // Kept apart from the home folder because it is used twice: after the temporary folder for the
  // real path, and after ~ for the path as the message shows it.
  const std::string below_home = "/Library/Application Support/Velmar/velmar.sock";
  const std::string socket = dir.path() + below_home;
  // No --socket is passed. HOME alone leads the monitor to the temporary folder, so the path it
  // listens on has to be worked out from there.
  MonitorProcess monitor({}, {.env = {"HOME=" + dir.path()}});
  ASSERT_TRUE(monitor.wait_for("listening on ~" + below_home + " (Ctrl-C to stop)\n"))
      << monitor.output();
  // Each level is checked by itself, since a right mode on the innermost folder says nothing about
  // the folders created above it.
  for (const char* folder :
       {"/Library", "/Library/Application Support", "/Library/Application Support/Velmar"}) {
    EXPECT_EQ(mode_of(dir.path() + folder), S_IFDIR | 0700) << folder;
  }
  EXPECT_EQ(mode_of(socket), S_IFSOCK | 0600);

  const RunResult hook = run_hook(socket, {"claude", "PreToolUse"}, CLAUDE_PRE_TOOL_USE);
  EXPECT_EQ(hook.exit_status, 0);
  EXPECT_EQ(hook.out, "");  // no answer: the agent carries on as without Velmar
  EXPECT_EQ(hook.err, "");

  // The hook can exit before the monitor's output has been read here. Waiting for the reply line,
  // which is shown after the event, means the checks below can look at text that has already
  // arrived.
  ASSERT_TRUE(monitor.wait_for("reply: {\"hold\":false} (no answer")) << monitor.output();
  const std::string& shown = monitor.output();
  EXPECT_TRUE(contains(shown, "] #1 relay  claude  PreToolUse\n")) << shown;
  // The hook's parent is this test process: the ancestry starts with it.
  EXPECT_TRUE(contains(shown, "ancestry (nearest first):\n  " + std::to_string(::getpid()) + "  "))
      << shown;
  // The text runs on from the env heading, so TERM_PROGRAM has to be the first variable listed.
  EXPECT_TRUE(contains(shown, "env:\n  TERM_PROGRAM = \"vscode\"\n")) << shown;
  EXPECT_TRUE(contains(shown, "event:\n{\n  \"session_id\": ")) << shown;
  // The event sent has tool_input on a single line. Finding it spread over indented lines shows
  // that the monitor lays the JSON out anew and does not echo the input.
  EXPECT_TRUE(contains(shown, "  \"tool_input\": {\n    \"command\": \"npm run test")) << shown;

  EXPECT_EQ(monitor.stop(SIGINT), 0);
  EXPECT_TRUE(contains(monitor.output(), "stopped")) << monitor.output();
  // A mode of 0 means that lstat found nothing at the path any more.
  EXPECT_EQ(mode_of(socket), 0u) << "the socket is removed";
}

TEST(MonitorEndToEnd, TheHookPrintsWhatTheMonitorIsToldToAnswer) {
  // One run of monitor and hook. min_elapsed is the least time the hook must take, and a value
  // above zero also marks the case as one with --hold.
  struct Case {
    const char* name;
    std::vector<std::string> monitor_args;
    std::vector<std::string> hook_args;
    std::string_view input;
    std::string want_out;
    milliseconds min_elapsed;
    std::string want_shown;
  };
  // The value of --reply travels as the "output" member, and the hook prints that member as JSON
  // with a newline. So {"permission":"deny"} is shown as {"output":{"permission":"deny"}} and
  // printed without the wrapper, null prints nothing at all, and a string keeps its quotes and
  // escapes.
  const Case cases[] = {
      {"fixed reply",
       {"--reply", R"({"permission":"deny"})"},
       {"cursor", "beforeShellExecution"},
       CURSOR_SHELL,
       "{\"permission\":\"deny\"}\n",
       milliseconds(0),
       "\nreply: {\"output\":{\"permission\":\"deny\"}}\n\n"},
      // A Reply without output wins over Cursor's allow fallback.
      {"reply without output",
       {"--reply", "null"},
       {"cursor", "beforeShellExecution"},
       CURSOR_SHELL,
       "",
       milliseconds(0),
       "\nreply: {\"output\":null}\n\n"},
      // The final reply is shown when it goes out, under the request's number.
      {"hold, then reply",
       {"--hold", "0.4", "--reply", R"({"decision":"block"})"},
       {"claude", "PreToolUse"},
       CLAUDE_PRE_TOOL_USE,
       "{\"decision\":\"block\"}\n",
       milliseconds(400),
       "] #1 reply: {\"output\":{\"decision\":\"block\"}}\n\n"},
      {"string reply",
       {"--reply", R"("a \"quoted\" word")"},
       {"codex", "Stop"},
       "{}",
       "\"a \\\"quoted\\\" word\"\n",
       milliseconds(0),
       "\nreply: {\"output\":\"a \\\"quoted\\\" word\"}\n\n"},
  };
  // Every case gets a new folder and a new monitor, so its request is number 1 again, as the
  // expected "#1" in the hold case needs.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string socket = dir.path() + "/velmar.sock";
    std::vector<std::string> args = {"--socket", socket};
    args.insert(args.end(), c.monitor_args.begin(), c.monitor_args.end());
    MonitorProcess monitor(args);
    ASSERT_TRUE(monitor.wait_for("listening on")) << monitor.output();

    const RunResult hook = run_hook(socket, c.hook_args, c.input);
    EXPECT_EQ(hook.exit_status, 0);
    EXPECT_EQ(hook.out, c.want_out);
    EXPECT_EQ(hook.err, "");
    // Only a lower bound, so a slow machine cannot fail it. For --hold 0.4 the hook must have been
    // kept for at least 400 ms; the other cases ask for 0.
    EXPECT_GE(hook.elapsed, c.min_elapsed);
    EXPECT_TRUE(monitor.wait_for(c.want_shown)) << monitor.output();
    if (c.min_elapsed.count() > 0) {
      // A held request is answered twice, first with hold true and later with the final reply. The
      // final one has been seen by now, so the first is already in the output and needs no
      // waiting.
      EXPECT_TRUE(contains(monitor.output(),
                           "\nreply: {\"hold\":true}, the final reply follows in 0.4 s\n\n"))
          << monitor.output();
    }
    EXPECT_EQ(monitor.stop(), 0);
  }
}

TEST(MonitorEndToEnd, ControlRequestsAreShownAndAnswered) {
  // One ctl command. The hook exits with 0 for a plain answer and with 2 when the output carries
  // an error or the reply is no control reply. want_out can also hold a marker, which is handled
  // where the output is compared.
  struct Case {
    const char* name;
    std::vector<std::string> monitor_args;
    std::vector<std::string> ctl_args;
    int want_status;
    std::string want_out;
    std::string want_err;
    std::string want_shown;
  };
  // The ctl words become named args: "answer p-1 {...}" is shown with promptId "p-1" and the JSON
  // under answer, and the words "two" and "words" after "k" are joined by a space into one text. A
  // refused answer still prints its output on standard output and leaves standard error empty,
  // while a reply without "output" gives a message on standard error only.
  const Case cases[] = {
      {"snapshot",
       {},
       {"ctl", "snapshot"},
       0,
       "(an empty snapshot)",
       "",
       "] #1 control  snapshot\nargs:\n{}\n"},
      {"answer refused",
       {"--ctl-reply", R"({"output":{"error":"no such prompt"}})"},
       {"ctl", "answer", "p-1", R"({"behavior":"allow"})"},
       2,
       "{\n  \"error\": \"no such prompt\"\n}\n",
       "",
       "] #1 control  answer\nargs:\n{\n  \"promptId\": \"p-1\",\n  \"answer\": {\n"
       "    \"behavior\": \"allow\"\n  }\n}\n"},
      {"not a control reply",
       {"--ctl-reply", R"({"status":"ok"})"},
       {"ctl", "send", "k", "two", "words"},
       2,
       "",
       "Velmar did not return a control reply within 5 seconds\n",
       "  \"text\": \"two words\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string socket = dir.path() + "/velmar.sock";
    std::vector<std::string> args = {"--socket", socket};
    args.insert(args.end(), c.monitor_args.begin(), c.monitor_args.end());
    MonitorProcess monitor(args);
    ASSERT_TRUE(monitor.wait_for("listening on")) << monitor.output();

    const RunResult ctl = run_hook(socket, c.ctl_args);
    EXPECT_EQ(ctl.exit_status, c.want_status);
    // This text is a marker and not expected output: it hands the reply to empty_snapshot() in
    // place of an exact comparison.
    if (c.want_out == "(an empty snapshot)") {
      EXPECT_TRUE(empty_snapshot(ctl.out)) << ctl.out;
    } else {
      EXPECT_EQ(ctl.out, c.want_out);
    }
    EXPECT_EQ(ctl.err, c.want_err);
    // The request is shown before its reply, so once the reply line is there the args can be
    // looked for without waiting.
    EXPECT_TRUE(monitor.wait_for("reply: ")) << monitor.output();
    EXPECT_TRUE(contains(monitor.output(), c.want_shown)) << monitor.output();
    EXPECT_EQ(monitor.stop(), 0);
  }
}

TEST(MonitorEndToEnd, LongStringsAreShortenedUnlessFull) {
  // Made of one plain letter, so it needs no JSON escaping and can be searched for as it is. One
  // cut or line break within the 5000 bytes makes the search fail.
  const std::string long_command(5000, 'x');
  const std::string event =
      R"({"hook_event_name":"PreToolUse","tool_input":{"command":")" + long_command + R"("}})";
  for (const bool full : {false, true}) {
    SCOPED_TRACE(full ? "--full" : "default");
    TempDir dir;
    const std::string socket = dir.path() + "/velmar.sock";
    std::vector<std::string> args = {"--socket", socket};
    if (full) args.emplace_back("--full");
    MonitorProcess monitor(args);
    ASSERT_TRUE(monitor.wait_for("listening on")) << monitor.output();
    EXPECT_EQ(run_hook(socket, {"claude", "PreToolUse"}, event).exit_status, 0);
    ASSERT_TRUE(monitor.wait_for("reply: ")) << monitor.output();
    // The two checks are opposites: with --full the whole command appears and the note on left-out
    // bytes does not; by default it is the other way round.
    EXPECT_EQ(contains(monitor.output(), long_command), full);
    EXPECT_EQ(contains(monitor.output(), "more bytes)"), !full);
    EXPECT_EQ(monitor.stop(), 0);
  }
}

TEST(MonitorSocket, ReplacesAStaleSocketButNoOtherFile) {
  // prepare puts something at the socket's path before the monitor starts. starts tells whether
  // the monitor should take the path over or refuse it.
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> prepare;
    bool starts;
    std::string error;  // after "velmar-monitor: " and the path's mention
  };
  const Case cases[] = {
      {"nothing there", [](const std::string&) {}, true, ""},
      {"stale socket", [](const std::string& path) { make_stale_socket(path); }, true, ""},
      {"regular file", [](const std::string& path) { std::ofstream(path) << "keep me"; }, false,
       "exists and is not a socket"},
      {"directory", [](const std::string& path) { ::mkdir(path.c_str(), 0700); }, false,
       "exists and is not a socket"},
      {"symlink to a file",
       [](const std::string& path) {
         // The link has a real target, so following it would reach a regular file. The target's
         // content is read again at the end to show that nothing was written through the link.
         std::ofstream(path + ".target") << "keep me";
         ASSERT_EQ(::symlink((path + ".target").c_str(), path.c_str()), 0);
       },
       false, "exists and is not a socket"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string socket = dir.path() + "/velmar.sock";
    c.prepare(socket);
    // Taken after prepare and before the monitor runs, to compare with afterwards. For the symlink
    // this is the mode of the link itself, which is also how the content checks below recognise
    // the case.
    const mode_t before = mode_of(socket);
    if (c.starts) {
      MonitorProcess monitor({"--socket", socket});
      ASSERT_TRUE(monitor.wait_for("listening on")) << monitor.output();
      EXPECT_EQ(mode_of(socket), S_IFSOCK | 0600);
      EXPECT_EQ(monitor.stop(), 0);
      EXPECT_EQ(mode_of(socket), 0u);
    } else {
      const RunResult run = run_monitor_to_end({"--socket", socket});
      EXPECT_EQ(run.exit_status, 1);
      EXPECT_EQ(run.out, "");
      // The whole of standard error is compared, so a second line or a warning would fail the test
      // too.
      EXPECT_EQ(run.err, "velmar-monitor: " + socket + " " + c.error + "; leaving it alone\n");
      EXPECT_EQ(mode_of(socket), before) << "left as it was";
      if (S_ISLNK(before)) {
        EXPECT_EQ(read_file(socket + ".target"), "keep me");
      }
      if (S_ISREG(before)) {
        EXPECT_EQ(read_file(socket), "keep me");
      }
    }
  }
}

TEST(MonitorSocket, RefusesAPathWhereSomebodyListens) {
  // The handler does nothing, since only a live listener at the path matters. That is the
  // difference from a stale socket, which the monitor replaces.
  testing_support::FakePeer app([](int) {});
  const RunResult run = run_monitor_to_end({"--socket", app.path()});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.err,
            "velmar-monitor: another application is already listening on " + app.path() + "\n");
  // Only the file type is compared, because the permission bits of this socket are not the
  // monitor's doing.
  EXPECT_EQ(mode_of(app.path()) & S_IFMT, static_cast<mode_t>(S_IFSOCK)) << "still there";
}

// The monitor listens on the longest path that the hook connects to, and refuses one byte
// more, as the hook does.
TEST(MonitorSocket, TakesTheLongestPathTheHookTakes) {
  TempDir dir;
  // Fills the file name up so that the whole path has exactly the wanted length: with a folder of
  // 20 bytes and a size of 103, the slash and 82 letters make 20 + 1 + 82 = 103. The size must be
  // greater than the folder's length, or the unsigned subtraction wraps around.
  const auto path_of_size = [&](std::size_t size) {
    return dir.path() + "/" + std::string(size - dir.path().size() - 1, 's');
  };
  const std::string longest = path_of_size(velmar_posix::MAX_SOCKET_PATH_BYTES);
  {
    // The inner block ends this monitor before the path that is one byte longer is tried.
    MonitorProcess monitor({"--socket", longest});
    ASSERT_TRUE(monitor.wait_for("listening on " + longest)) << monitor.output();
    const RunResult hook = run_hook(longest, {"claude", "PreToolUse"}, CLAUDE_PRE_TOOL_USE);
    EXPECT_EQ(hook.exit_status, 0);
    EXPECT_TRUE(monitor.wait_for("reply: ")) << "the hook did not reach the monitor";
    EXPECT_EQ(monitor.stop(), 0);
  }
  const std::string too_long = path_of_size(velmar_posix::MAX_SOCKET_PATH_BYTES + 1);
  const RunResult run = run_monitor_to_end({"--socket", too_long});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.err,
            "velmar-monitor: the socket path must be shorter than 104 bytes, without "
            "NUL bytes: " +
                too_long + "\n");
  EXPECT_EQ(mode_of(too_long), 0u);
}

TEST(MonitorSocket, LeavesASocketThatIsNoLongerItsOwn) {
  TempDir dir;
  const std::string socket = dir.path() + "/velmar.sock";
  MonitorProcess monitor({"--socket", socket});
  ASSERT_TRUE(monitor.wait_for("listening on")) << monitor.output();
  // Somebody else takes the path over while the monitor runs.
  ASSERT_EQ(::unlink(socket.c_str()), 0);
  // The path has to be free for bind(), so the unlink comes first. The new socket has the same
  // name and type as the monitor's own but is another file, so a check of name and type alone on
  // stopping would remove it.
  make_stale_socket(socket);
  EXPECT_EQ(monitor.stop(), 0);
  EXPECT_EQ(mode_of(socket) & S_IFMT, static_cast<mode_t>(S_IFSOCK)) << "not the monitor's";
}

TEST(MonitorSocket, APathTheUserGivesMustBeInAFolderThatExists) {
  TempDir dir;
  // Never created by the test. The socket lies two levels below it, so anything the monitor made
  // on the way there would need this folder first, and checking it alone is enough.
  const std::string missing = dir.path() + "/missing";
  const std::string socket = missing + "/dir/x.sock";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
  };
  const Case cases[] = {
      {"--socket", {"--socket", socket}, {}},
      {"VELMAR_SOCKET", {}, {{"VELMAR_SOCKET", socket}}},
      // Even below the home folder: only the default socket's folders are the monitor's.
      {"--socket below HOME", {"--socket", socket}, {{"HOME", dir.path()}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The options are built here because run_monitor_to_end() takes no environment, which two of
    // the cases need.
    RunOptions options;
    options.args = c.args;
    options.env = c.env;
    options.timeout = seconds(10);
    const RunResult run = testing_support::run_binary(MONITOR, options);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_TRUE(contains(run.err, "directory")) << run.err;
    // The first newline must be the last character, so the message is exactly one line. Empty text
    // would also pass, as both sides would then be npos; the check before this one rules that out.
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
    EXPECT_EQ(mode_of(missing), 0u) << "nothing is created";
  }
}

TEST(MonitorSocket, UsageErrorsAreOneLineAndExitTwo) {
  // Neither call names a socket, so the test counts on bad options being refused before the
  // default path is touched. The status is 2 here, against 1 for a path that cannot be used.
  const RunResult run = run_monitor_to_end({"--hold", "soon"});
  EXPECT_EQ(run.exit_status, 2);
  EXPECT_EQ(run.err,
            "velmar-monitor: --hold needs a number of seconds from 0 to 3600, not \"soon\"; "
            "try --help\n");
  const RunResult typo = run_monitor_to_end({"--agnet", "claude"});
  EXPECT_EQ(typo.exit_status, 2);
  EXPECT_EQ(typo.err,
            "velmar-monitor: unknown option: --agnet (did you mean --agent?); try --help\n");
}

TEST(MonitorConnections, ASilentClientIsDroppedAfterTheTimeLimit) {
  TempDir dir;
  const std::string socket = dir.path() + "/velmar.sock";
  MonitorProcess monitor({"--socket", socket});
  ASSERT_TRUE(monitor.wait_for("listening on")) << monitor.output();

  // Connects and sends nothing. It still takes number 1, which is why the snapshot request below
  // is shown as #2.
  velmar_posix::UniqueFd silent = connect_to(socket);
  ASSERT_TRUE(silent.valid());
  const Clock::time_point start = Clock::now();
  // Meanwhile other clients are served at once.
  const RunResult meanwhile = run_hook(socket, {"ctl", "snapshot"});
  EXPECT_TRUE(empty_snapshot(meanwhile.out)) << meanwhile.out;
  // Well under the silent client's 2 s limit: a monitor that served its clients one after another
  // would keep this one waiting longer.
  EXPECT_LT(meanwhile.elapsed, milliseconds(1000));
  EXPECT_TRUE(monitor.wait_for("] #2 control  snapshot")) << monitor.output();

  ASSERT_TRUE(monitor.wait_for("#1 dropped a connection: no complete request line within 2 s"))
      << monitor.output();
  const auto waited = Clock::now() - start;
  // The clock starts a little after the connection was made, so the measured time can fall
  // slightly short of 2 s; the 100 ms allow for that.
  EXPECT_GE(waited, milliseconds(1900));
  EXPECT_LT(waited, seconds(6));
  // Kept open until now, so that the drop comes from the time limit and not from the client
  // hanging up.
  silent.reset();
  EXPECT_EQ(monitor.stop(), 0);
}

// A stop cuts every hold short at once; the hooks get no answer.
TEST(MonitorConnections, SigtermEndsEveryHoldAtOnce) {
  TempDir dir;
  const std::string socket = dir.path() + "/velmar.sock";
  MonitorProcess monitor({"--socket", socket, "--hold", "60"});
  ASSERT_TRUE(monitor.wait_for("listening on")) << monitor.output();

  // Each thread writes only its own element, and the elements are read only after the joins.
  RunResult held[3];
  std::vector<std::thread> agents;
  agents.emplace_back([&] { held[0] = run_hook(socket, {"claude", "Stop"}, R"({"x":1})"); });
  // The pointer is captured by value because the loop variable changes with each round; the array
  // it points into outlives the threads.
  for (RunResult* hook : {&held[1], &held[2]}) {
    agents.emplace_back([&socket, hook] {
      *hook = run_hook(socket, {"cursor", "preToolUse"}, R"({"hook_event_name":"preToolUse"})");
    });
  }
  // All three requests must have arrived before the stop. Which hook gets which number depends on
  // timing, so nothing here ties a number to an element of held.
  for (const char* number : {"#1 ", "#2 ", "#3 "}) {
    ASSERT_TRUE(monitor.wait_for(std::string(number) + "relay")) << monitor.output();
  }
  // The bracket begins the next entry, so this needs a complete hold message with another entry
  // after it.
  ASSERT_TRUE(monitor.wait_for("the final reply follows in 60 s\n\n[")) << monitor.output();
  const Clock::time_point start = Clock::now();
  // Stopping comes before joining: the hooks are still waiting for their final replies, and
  // joining first would sit out the 60 s hold.
  EXPECT_EQ(monitor.stop(SIGTERM), 0);
  EXPECT_LT(Clock::now() - start, seconds(8));  // far from the 60 s hold
  for (std::thread& agent : agents) agent.join();
  for (const RunResult& hook : held) EXPECT_EQ(hook.exit_status, 0);
  // No final frame: what each agent gets without Velmar.
  EXPECT_EQ(held[0].out, "");
  EXPECT_EQ(held[1].out, "{\"permission\":\"allow\"}\n");
  EXPECT_EQ(held[2].out, "{\"permission\":\"allow\"}\n");
  EXPECT_TRUE(contains(monitor.output(), "reply not sent: the monitor is stopping"))
      << monitor.output();
  EXPECT_EQ(mode_of(socket), 0u);
}

TEST(MonitorConnections, RefusesAClientOfAnotherUser) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  TempDir dir;
  const std::string socket = dir.path() + "/velmar.sock";
  MonitorProcess monitor({"--socket", socket});
  ASSERT_TRUE(monitor.wait_for("listening on")) << monitor.output();
  // Open the way through the file system, so that only the credential check is left.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  // Connecting to a Unix socket on Linux needs write permission on its file, and the monitor
  // creates it with 0600.
  ASSERT_EQ(::chmod(socket.c_str(), 0666), 0);

  sockaddr_un address;
  const std::optional<std::size_t> size = velmar_posix::fill_socket_address(socket, address);
  ASSERT_TRUE(size);
  // The address and the request are prepared before the fork, which leaves the child little to do
  // but make system calls.
  const std::string request = "{\"v\":1,\"ctl\":\"snapshot\",\"args\":{}}\n";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit on every path, so it never runs the destructors and exit
  // handlers it shares with the test, such as that of the monitor object. The group is changed
  // before the user, because without root the process could no longer change it.
  if (child == 0) {
    // Exit 0: hung up on without an answer; 1: answered; 2: could not connect.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, nullptr);  // the monitor may hang up before the send
    const int fd = velmar_posix::new_unix_socket().release();
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), static_cast<socklen_t>(*size)) !=
        0) {
      ::_exit(2);
    }
    // The result does not matter: if the monitor has already hung up the send may fail, and the
    // read below settles the outcome either way.
    ssize_t sent = ::send(fd, request.data(), request.size(), 0);
    (void)sent;
    // Only a byte received counts as an answer. End of file (0) and an error such as a reset
    // connection (-1) both lead to exit status 0.
    char byte;
    ::_exit(::read(fd, &byte, 1) > 0 ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(monitor.wait_for("refused a connection from uid 65534")) << monitor.output();
  // The child did try to send a valid snapshot request, so its absence shows that the refusal came
  // before any request was handled.
  EXPECT_FALSE(contains(monitor.output(), "control  snapshot"));
  EXPECT_EQ(monitor.stop(), 0);
}

}  // namespace
}  // namespace testing_support
