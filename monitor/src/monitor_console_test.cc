// The built velmar-monitor --ask as the person meets it: a key typed right after the
// question on the screen changed does not answer the new one, and what a question shows
// stays whole on the screen (read back from a tmux terminal) while the countdown runs.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "testing/monitor_process.h"

namespace testing_support {
namespace {

const std::string CLAUDE_SECOND =
    R"({"hook_event_name":"PreToolUse","tool_name":"Bash",)"
    R"("tool_input":{"command":"rm -rf ~/SECOND"},"cwd":"/home/user/project"})";
const std::string CLAUDE_DENY = R"("permissionDecision":"deny")";

// The first question goes away without the person (ctl answers it, its hook hangs up, its
// time runs out); `y` typed 0.15 s later must not allow the second, `rm -rf ~/SECOND`.
// Once the refusal's grace is over, the second takes an answer as usual.
TEST(AskTyping, AKeyMeantForTheQuestionTakenAwayDoesNotAnswerTheNext) {
  enum class How { kCtl, kHangUp, kTimeOut };
  struct Case {
    const char* name;
    How how;
    std::string settled;  // what the monitor shows when the first is settled
  };
  const Case cases[] = {
      {"ctl answer", How::kCtl, "#1 decision: deny (by ctl)"},
      {"hook hung up", How::kHangUp, "#1 reply not sent: the agent gave up waiting"},
      {"time-out", How::kTimeOut, "#1 no decision within 3 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string socket = dir.path() + "/velmar.sock";
    MonitorProcess monitor({"--socket", socket, "--ask", "--ask-timeout", "3"},
                           {.typed_input = true});
    ASSERT_TRUE(monitor.wait_for("listening on")) << monitor.output();

    velmar_posix::UniqueFd hanging;
    RunResult first;
    std::thread one;
    if (c.how == How::kHangUp) {
      hanging = connect_to(socket);
      ASSERT_TRUE(write_all(hanging.get(),
                            R"({"v":1,"app":"claude","ppids":[],"parent_names":[],"env":{},)"
                            R"("hook":{"hook_event_name":"PreToolUse","tool_name":"Bash",)"
                            R"("tool_input":{"command":"ls"}}})"
                            "\n"));
    } else {
      one = std::thread([&] {
        first = run_hook(socket, {"cursor", "beforeShellExecution"},
                         R"({"hook_event_name":"beforeShellExecution","command":"ls"})");
      });
    }
    ASSERT_TRUE(monitor.wait_for("question #1 ")) << monitor.output();
    // For the time-out, the second comes late enough to outlive the first by a while.
    if (c.how == How::kTimeOut) std::this_thread::sleep_for(milliseconds(2000));
    RunResult second;
    std::thread two([&] { second = run_hook(socket, {"claude", "PreToolUse"}, CLAUDE_SECOND); });
    const bool queued = monitor.wait_for("then #2 claude PreToolUse");

    if (c.how == How::kCtl) {
      const RunResult answer = run_hook(socket, {"ctl", "answer", "1", "\"deny\""});
      EXPECT_EQ(answer.exit_status, 0) << answer.err;
    } else if (c.how == How::kHangUp) {
      hanging.reset();
    }
    const bool settled = queued && monitor.wait_for(c.settled);
    const Clock::time_point seen = Clock::now();
    std::this_thread::sleep_for(milliseconds(150));
    monitor.type("y");
    // A machine so loaded that the key went out long after the change cannot tell.
    const bool judged = Clock::now() - seen < milliseconds(400);
    const bool refused = monitor.wait_for("refused: question #1 was settled elsewhere");
    std::this_thread::sleep_for(milliseconds(700));
    monitor.type("n");
    two.join();
    if (one.joinable()) one.join();
    ASSERT_TRUE(settled) << monitor.output();
    if (judged) {
      EXPECT_TRUE(refused) << monitor.output();
      EXPECT_TRUE(contains(second.out, CLAUDE_DENY)) << second.out << monitor.output();
      EXPECT_FALSE(contains(monitor.output(), "#2 decision: allow")) << monitor.output();
    }
    if (c.how == How::kCtl) {
      EXPECT_TRUE(contains(first.out, "\"permission\":\"deny\"")) << first.out;
    }
    EXPECT_EQ(monitor.stop(), 0);
  }
}

// Characters that hide or reorder text reach the screen escaped, in the question and in
// the event shown above it: none of them raw anywhere in the output.
TEST(AskScreen, CharactersThatHideOrReorderTextShowEscaped) {
  TempDir dir;
  const std::string socket = dir.path() + "/velmar.sock";
  MonitorProcess monitor({"--socket", socket, "--ask"}, {.typed_input = true});
  ASSERT_TRUE(monitor.wait_for("listening on")) << monitor.output();
  RunResult hook;
  std::thread agent([&] {
    hook = run_hook(socket, {"claude", "PreToolUse"},
                    R"({"hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":)"
                    R"({"command":"cat notes\u202Etxt.sh\u2066 \u200B\u0085[2K; rm -rf ~"}})");
  });
  const bool asked = monitor.wait_for("(v: whole event)");
  monitor.type("n");
  agent.join();
  ASSERT_TRUE(asked) << monitor.output();
  const std::string escaped = R"(cat notes\u202etxt.sh\u2066 \u200b\u0085[2K; rm -rf ~)";
  EXPECT_TRUE(contains(monitor.output(), "  command: " + escaped + "\n")) << monitor.output();
  EXPECT_TRUE(contains(monitor.output(), "\"command\": \"" + escaped + "\"")) << monitor.output();
  for (const std::string raw : {"\u202e", "\u2066", "\u200b", "\u0085"}) {
    EXPECT_FALSE(contains(monitor.output(), raw)) << monitor.output();
  }
  EXPECT_TRUE(contains(hook.out, CLAUDE_DENY)) << hook.out;
}

// A detached tmux session of its own (its own server socket), `width` columns wide,
// running `command`; the screen is read back with capture-pane.
class TmuxScreen {
 public:
  TmuxScreen(const std::string& dir, std::size_t width, std::size_t height,
             const std::string& command)
      : server_(dir + "/tmux.sock") {
    ok_ = run("new-session -d -x " + std::to_string(width) + " -y " + std::to_string(height) + " " +
              quoted(command)) == 0;
  }
  ~TmuxScreen() { run("kill-server"); }
  TmuxScreen(const TmuxScreen&) = delete;
  TmuxScreen& operator=(const TmuxScreen&) = delete;

  bool ok() const { return ok_; }
  void keys(const std::string& keys) { run("send-keys " + quoted(keys) + " Enter"); }

  // The visible screen, its lines joined by line feeds (trailing spaces cut).
  std::string capture() const {
    std::string text;
    FILE* pipe = ::popen(("tmux -S " + quoted(server_) + " capture-pane -p").c_str(), "r");
    if (pipe == nullptr) return text;
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) text.append(chunk, n);
    ::pclose(pipe);
    return text;
  }

  // Waits until the screen matches `pattern`; the last screen read.
  std::string wait_for(const std::regex& pattern, milliseconds timeout = seconds(10)) const {
    const Clock::time_point end = Clock::now() + timeout;
    std::string screen = capture();
    while (!std::regex_search(screen, pattern) && Clock::now() < end) {
      std::this_thread::sleep_for(milliseconds(100));
      screen = capture();
    }
    return screen;
  }

 private:
  static std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char ch : text) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return out + "'";
  }
  int run(const std::string& args) const {
    return std::system(("tmux -S " + quoted(server_) + " " + args + " >/dev/null 2>&1").c_str());
  }

  std::string server_;
  bool ok_ = false;
};

bool have_tmux() { return std::system("tmux -V >/dev/null 2>&1") == 0; }

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

std::string repeated(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// While the time left counts down, the question on the screen stays whole: its first line
// once, right above the tool, and the dangerous line under it, at 60 and 200 columns,
// with questions queued under it (whose lines are as wide as the screen) and with lines
// of double-width characters after the dangerous line.
TEST(AskScreen, TheCountdownLeavesTheWholeQuestionOnTheScreen) {
  if (!have_tmux()) GTEST_SKIP() << "needs tmux";
  const std::string wide_lines = "\\n" + repeated("中", 110) + "\\n" + repeated("文", 110) + "\\n" +
                                 repeated("字", 109) + "end";
  struct Case {
    std::size_t width;
    bool queued;
    std::string more;  // after the dangerous line
  };
  const Case cases[] = {
      {60, true, ""}, {200, true, ""}, {60, false, wide_lines}, {200, false, wide_lines}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " columns" + (c.queued ? ", queued" : ", wide"));
    TempDir dir;
    const std::string socket = dir.path() + "/velmar.sock";
    TmuxScreen screen(dir.path(), c.width, 40,
                      "env -u COLUMNS -u LINES NO_COLOR=1 " + std::string(MONITOR) + " --socket " +
                          socket + " --ask");
    ASSERT_TRUE(screen.ok());
    ASSERT_TRUE(
        std::regex_search(screen.wait_for(std::regex("listening on")), std::regex("listening on")));

    std::vector<std::thread> agents;
    std::vector<RunResult> results(3);
    agents.emplace_back([&] {
      results[0] = run_hook(socket, {"claude", "PreToolUse"},
                            R"({"hook_event_name":"PreToolUse","tool_name":"Bash",)"
                            R"("tool_input":{"command":"rm -rf ~/IMPORTANT)" +
                                c.more + R"("},"cwd":"/home/user/project"})");
    });
    if (c.queued) {
      for (int i = 1; i <= 2; ++i) {
        const std::string args =
            R"({\"command\":\"npm install --save-dev a-rather-long-package-name-)" +
            std::to_string(i) + repeated(R"( && npm run build-and-check-everything)", 4) + R"(\"})";
        std::this_thread::sleep_for(milliseconds(300));
        agents.emplace_back([&, i, args] {
          results[i] = run_hook(
              socket, {"copilot", "preToolUse"},
              R"({"toolName":"bash","toolArgs":")" + args + R"(","cwd":"/home/user/project"})");
        });
      }
    }
    // Three seconds at least of the countdown, with everything queued.
    const std::string shown = screen.wait_for(
        std::regex(c.queued ? "then #3 copilot" : "allow, deny or ask\\?"), seconds(10));
    std::this_thread::sleep_for(milliseconds(3200));
    const std::string after = screen.wait_for(std::regex(R"(\((5[0-6]) s left\))"), seconds(5));
    screen.keys("n");
    if (c.queued) {
      for (int i = 0; i < 2; ++i) {
        std::this_thread::sleep_for(milliseconds(200));
        screen.wait_for(std::regex("question #" + std::to_string(i + 2) + " "));
        screen.keys("n");
      }
    }
    for (std::thread& t : agents) t.join();

    EXPECT_TRUE(contains(shown, "  command: rm -rf ~/IMPORTANT\n")) << shown;
    // The last drawing of the question (those above it are what scrolled up before), its
    // first line rewritten by the countdown, the lines under it untouched.
    const std::size_t last = after.rfind("question #1 claude PreToolUse");
    ASSERT_NE(last, std::string::npos) << after;
    const std::string block = after.substr(last);
    EXPECT_EQ(occurrences(block, "question #"), 1u) << block;
    EXPECT_TRUE(std::regex_search(
        block, std::regex(R"(^question #1 claude PreToolUse  \(5[0-6] s left\)\n  tool: Bash\n)"
                          R"(  command: rm -rf ~/IMPORTANT\n)")))
        << block;
    if (c.queued) {
      EXPECT_TRUE(contains(block, "\n  then #2 copilot preToolUse  bash: npm install")) << block;
      EXPECT_TRUE(contains(block, "\n  then #3 copilot preToolUse  bash: npm install")) << block;
    } else {
      EXPECT_TRUE(contains(block, "end\n  in: /home/user/project\n")) << block;
    }
    EXPECT_TRUE(contains(block, "\nallow, deny or ask? [y/n/a]  (v: whole event)")) << block;
    EXPECT_TRUE(contains(results[0].out, CLAUDE_DENY)) << results[0].out;
  }
}

}  // namespace
}  // namespace testing_support
