// The built velmar-monitor --ask on a terminal (a pseudo-terminal from util-linux's
// script(1)): colour and NO_COLOR, the time left counting down, Ctrl-L, and the whole
// event in $PAGER.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "testing/monitor_process.h"

extern char** environ;

namespace testing_support {
namespace {

// The script(1) of util-linux; other systems' script takes other arguments.
#ifdef __linux__
constexpr bool HAVE_SCRIPT = true;
#else
constexpr bool HAVE_SCRIPT = false;
#endif

// script(1) running the monitor on a 60-column terminal: what it shows comes out of
// script's standard output, what is typed goes into its standard input.
class TerminalMonitor {
 public:
  // `setup` runs in the terminal first, e.g. to set its size.
  TerminalMonitor(const std::string& socket, const std::vector<std::string>& env,
                  const std::string& setup = "stty cols 60 rows 30",
                  const std::string& options = "") {
    int in[2];
    int out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    in_.reset(in[1]);
    out_.reset(out[0]);
    velmar_posix::UniqueFd child_in(in[0]);
    velmar_posix::UniqueFd child_out(out[1]);
    ::fcntl(in_.get(), F_SETFD, FD_CLOEXEC);
    ::fcntl(out_.get(), F_SETFD, FD_CLOEXEC);
    ::fcntl(out_.get(), F_SETFL, O_NONBLOCK);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, child_in.get(), 0);
    posix_spawn_file_actions_adddup2(&actions, child_out.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, child_out.get(), 2);
    std::vector<std::string> words = {
        "script",
        "-q",
        "-e",
        "-c",
        setup + "; exec " + std::string(MONITOR) + " --socket " + socket + " --ask " + options,
        "/dev/null"};
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<std::string> variables = env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry = *e;
      if (!entry.starts_with("NO_COLOR=") && !entry.starts_with("PAGER=") &&
          !entry.starts_with("COLUMNS=") && !entry.starts_with("LINES=")) {
        variables.emplace_back(entry);
      }
    }
    std::vector<char*> envp;
    for (std::string& v : variables) envp.push_back(v.data());
    envp.push_back(nullptr);
    if (::posix_spawnp(&pid_, "script", &actions, nullptr, argv.data(), envp.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  ~TerminalMonitor() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // True once what was shown after `from` holds `text`.
  bool wait_for(std::string_view text, std::size_t from = 0, milliseconds timeout = seconds(10)) {
    const Clock::time_point end = Clock::now() + timeout;
    while (output_.find(text, from) == std::string::npos && Clock::now() < end) {
      pollfd p{out_.get(), POLLIN, 0};
      ::poll(&p, 1, 50);
      char chunk[4096];
      for (ssize_t n; (n = ::read(out_.get(), chunk, sizeof chunk)) > 0;) {
        output_.append(chunk, static_cast<std::size_t>(n));
      }
    }
    return output_.find(text, from) != std::string::npos;
  }
  void type(std::string_view text) { write_all(in_.get(), text); }
  const std::string& output() const { return output_; }
  std::size_t size() const { return output_.size(); }

 private:
  velmar_posix::UniqueFd in_;
  velmar_posix::UniqueFd out_;
  pid_t pid_ = -1;
  std::string output_;
};

constexpr std::string_view EVENT =
    R"({"hook_event_name":"beforeShellExecution","command":"make all && rm -rf ~","cwd":"/p"})";

TEST(MonitorTerminal, ColourCountdownRedrawAndPager) {
  if (!HAVE_SCRIPT) GTEST_SKIP() << "needs util-linux's script(1)";
  TempDir dir;
  const std::string socket = dir.path() + "/velmar.sock";
  TerminalMonitor monitor(socket, {"PAGER=cat"});
  ASSERT_TRUE(monitor.wait_for("listening on")) << monitor.output();

  RunResult hook;
  std::thread agent([&] { hook = run_hook(socket, {"cursor", "beforeShellExecution"}, EVENT); });
  const bool asked = monitor.wait_for("[y/n/a]");
  if (!asked) monitor.type("n\n");
  ASSERT_TRUE(asked) << monitor.output();
  // Colour on a terminal, the question in yellow.
  EXPECT_TRUE(contains(monitor.output(), "\x1b[1;33mquestion #1 cursor beforeShellExecution"))
      << monitor.output();
  // The time left counts down in the question's first line, rewritten in place.
  EXPECT_TRUE(
      monitor.wait_for("\x1b"
                       "7\x1b[5A\r\x1b[1;33mquestion #1 cursor "
                       "beforeShellExecution  (59 s left)"))
      << monitor.output();

  // Ctrl-L and Enter: the screen is cleared and the question drawn again.
  std::size_t from = monitor.size();
  monitor.type("\f\n");
  EXPECT_TRUE(monitor.wait_for("\x1b[H\x1b[2J", from)) << monitor.output().substr(from);
  EXPECT_TRUE(monitor.wait_for("[y/n/a]", from)) << monitor.output().substr(from);

  // v: the whole event in the pager (cat here), then the question again.
  from = monitor.size();
  monitor.type("v\n");
  EXPECT_TRUE(monitor.wait_for("  \"command\": \"make all && rm -rf ~\",", from))
      << monitor.output().substr(from);
  EXPECT_TRUE(monitor.wait_for("[y/n/a]", from)) << monitor.output().substr(from);

  monitor.type("n\n");
  agent.join();
  EXPECT_TRUE(contains(hook.out, "\"permission\":\"deny\"")) << hook.out;
}

// NO_COLOR turns colour off on a terminal; --color says what it says.
TEST(MonitorTerminal, NoColorAndColorOption) {
  if (!HAVE_SCRIPT) GTEST_SKIP() << "needs util-linux's script(1)";
  struct Case {
    std::vector<std::string> env;
    std::string options;
    bool colour;
  };
  const Case cases[] = {
      {{"NO_COLOR=1"}, "", false},
      {{"NO_COLOR=1"}, "--color=always", true},
      {{}, "--color=never", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE((c.env.empty() ? "" : c.env[0] + " ") + c.options);
    TempDir dir;
    const std::string socket = dir.path() + "/velmar.sock";
    TerminalMonitor monitor(socket, c.env, "stty cols 60 rows 30", c.options);
    ASSERT_TRUE(monitor.wait_for("listening on")) << monitor.output();
    RunResult hook;
    std::thread agent([&] { hook = run_hook(socket, {"cursor", "beforeShellExecution"}, EVENT); });
    const bool asked = monitor.wait_for("[y/n/a]");
    monitor.type("y\n");
    agent.join();
    ASSERT_TRUE(asked) << monitor.output();
    EXPECT_EQ(contains(monitor.output(), "\x1b[1"), c.colour) << monitor.output();
    EXPECT_EQ(hook.out, "{\"permission\":\"allow\"}\n");
  }
}

// The terminal grows while a question is open: the question is drawn again in the new
// width.
TEST(MonitorTerminal, AResizeRedrawsTheQuestionInTheNewWidth) {
  if (!HAVE_SCRIPT) GTEST_SKIP() << "needs util-linux's script(1)";
  TempDir dir;
  const std::string socket = dir.path() + "/velmar.sock";
  TerminalMonitor monitor(socket, {"NO_COLOR=1"},
                          "stty cols 60 rows 30; (sleep 2; stty cols 120) </dev/tty & true");
  ASSERT_TRUE(monitor.wait_for("listening on")) << monitor.output();
  const std::string command = "make all && make check && make install && rm -rf ~/old-builds";
  RunResult hook;
  std::thread agent([&] {
    hook = run_hook(socket, {"cursor", "beforeShellExecution"},
                    R"({"hook_event_name":"beforeShellExecution","command":")" + command + "\"}");
  });
  const bool asked = monitor.wait_for("[y/n/a]");
  const std::size_t from = monitor.size();
  const bool redrawn = asked && monitor.wait_for("  command: " + command + "\r\n", from);
  monitor.type("n\n");
  agent.join();
  ASSERT_TRUE(asked) << monitor.output();
  EXPECT_FALSE(contains(monitor.output().substr(0, from), "  command: " + command))
      << "wrapped at 60 columns first";
  EXPECT_TRUE(redrawn) << monitor.output();
}

}  // namespace
}  // namespace testing_support
