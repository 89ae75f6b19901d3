// ctl on the questions of --ask under load: a snapshot of huge questions still fits in
// the reply ctl reads, and an answer to a question whose hook is gone is an error.
#include "snapshot.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "testing/monitor_process.h"
#include "velmar_protocol/json.h"

namespace testing_support {
namespace {

using velmar_protocol::Value;

std::string claude_bash(std::string_view command_json) {
  return R"({"hook_event_name":"PreToolUse","cwd":"/home/user/project","tool_name":"Bash",)"
         R"("tool_input":{"command":")" +
         std::string(command_json) + "\"}}";
}

TEST(SnapshotBounds, ShortensToTheBudgetAtACharacterBoundaryWithTheCountLeftOut) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t budget;
    bool whole;
  };
  const Case cases[] = {
      {"fits", "npm test", 100, true},
      {"quotes count twice", std::string(60, '"'), 100, false},
      {"control characters count six times", std::string(20, '\x01'), 100, false},
      {"plain, long", std::string(10'000, 'a'), 1000, false},
      {"wide characters", std::string(3000, 'x') + "\xE4\xB8\xAD\xE4\xB8\xAD", 3001, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string kept = monitor::within_json_bytes(c.text, c.budget);
    EXPECT_LE(monitor::json_string_bytes(kept), c.budget);
    EXPECT_TRUE(velmar_protocol::is_valid_utf8(kept));
    if (c.whole) {
      EXPECT_EQ(kept, c.text);
      continue;
    }
    const std::size_t note = kept.rfind("…(");
    ASSERT_NE(note, std::string::npos) << kept;
    EXPECT_EQ(kept.substr(note), "…(" + std::to_string(c.text.size() - note) + " more bytes)");
    EXPECT_EQ(kept.substr(0, note), c.text.substr(0, note));
  }
}

// Questions far larger than ctl's reply limit: the snapshot lists every one with its
// number, agent and event, and what each would run shortened with the bytes left out.
TEST(AskQuestion, SnapshotOfHugeQuestionsFitsInCtlsReply) {
  if (SANITIZED) GTEST_SKIP() << "3 MB requests are not answered within the hook's 1 s here";
  struct Case {
    const char* name;
    std::vector<std::string> commands;  // as JSON string contents
  };
  std::string escapes;
  for (int i = 0; i < 1'300'000; ++i) escapes += "\\u001b";
  const Case cases[] = {
      {"three 3 MB commands",
       {std::string(3'000'000, 'a'), std::string(3'000'000, 'b'), std::string(3'000'000, 'c')}},
      {"7.8 MB of control characters", {escapes}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string socket = dir.path() + "/velmar.sock";
    MonitorProcess monitor({"--socket", socket, "--ask"}, {.typed_input = true});
    ASSERT_TRUE(monitor.wait_for("listening on")) << monitor.output();
    std::vector<std::thread> hooks;
    for (std::size_t i = 0; i < c.commands.size(); ++i) {
      hooks.emplace_back([&, i] {
        EXPECT_EQ(run_hook(socket, {"claude", "PreToolUse"}, claude_bash(c.commands[i])).out, "");
      });
      // In order, so that question i + 1 holds command i.
      ASSERT_TRUE(monitor.wait_for("#" + std::to_string(i + 1) + " ", seconds(20)));
    }
    ASSERT_TRUE(
        monitor.wait_for(c.commands.size() == 1 ? "question #1 " : "  then #3 ", seconds(20)))
        << monitor.output().substr(0, 2000);

    const RunResult snapshot = run_hook(socket, {"ctl", "snapshot"});
    EXPECT_EQ(snapshot.exit_status, 0) << snapshot.err;
    auto parsed = velmar_protocol::parse(snapshot.out);
    ASSERT_TRUE(parsed) << snapshot.out.substr(0, 500);
    const Value* questions = parsed.value().find("questions");
    ASSERT_TRUE(questions != nullptr && questions->is_array());
    ASSERT_EQ(questions->as_array().size(), c.commands.size());
    for (std::size_t i = 0; i < c.commands.size(); ++i) {
      const Value& q = questions->as_array()[i];
      EXPECT_EQ(q.find("promptId")->as_string(), std::to_string(i + 1));
      EXPECT_EQ(q.find("agent")->as_string(), "claude");
      EXPECT_EQ(q.find("event")->as_string(), "PreToolUse");
      const std::string& command = q.find("input")->find("command")->as_string();
      EXPECT_NE(command.find(" more bytes)"), std::string::npos);
      EXPECT_GT(command.size(), 1000u) << "still shows a good part of it";
    }
    for (std::size_t i = 0; i < c.commands.size(); ++i) {
      EXPECT_EQ(run_hook(socket, {"ctl", "hand-back", std::to_string(i + 1)}).exit_status, 0);
    }
    for (std::thread& t : hooks) t.join();
    EXPECT_EQ(monitor.stop(), 0);
  }
}

// The hook is killed while its question is open, and ctl answers it. Nothing can reach the
// agent, so ctl gets an error (and exits 2): when the monitor has seen the hang-up first,
// and when the answer comes in the same moment as the hang-up (both wait while the monitor
// is stopped; the ctl connection, the older, is served first).
TEST(AskQuestion, AnAnswerToAQuestionWhoseHookHungUpIsAnError) {
  TempDir dir;
  const std::string socket = dir.path() + "/velmar.sock";
  MonitorProcess monitor({"--socket", socket, "--ask"}, {.typed_input = true});
  ASSERT_TRUE(monitor.wait_for("listening on")) << monitor.output();
  int number = 1;
  for (const bool same_moment : {false, true}) {
    SCOPED_TRACE(same_moment ? "in the same moment" : "after the hang-up");
    velmar_posix::UniqueFd ctl;
    if (same_moment) {
      ctl = connect_to(socket);
      ASSERT_TRUE(ctl.valid());
      ++number;  // the ctl connection has its number
    }
    std::atomic<int> pid{0};
    std::thread hook([&] {
      RunOptions options =
          run_options(socket, {"claude", "PreToolUse"}, claude_bash("rm -rf ~/SECOND"));
      options.child_pid = &pid;
      static_cast<void>(run_binary(HOOK, options));
    });
    const std::string n = std::to_string(number);
    ASSERT_TRUE(monitor.wait_for("question #" + n + " "));
    std::string reply;
    if (same_moment) {
      ::kill(monitor.pid(), SIGSTOP);
      ::kill(pid.load(), SIGKILL);
      hook.join();
      write_all(ctl.get(), R"({"v":1,"ctl":"answer","args":{"promptId":")" + n +
                               R"(","answer":"allow"}})" + "\n");
      ::kill(monitor.pid(), SIGCONT);
      char chunk[4096];
      for (ssize_t got; (got = ::read(ctl.get(), chunk, sizeof chunk)) > 0;) {
        reply.append(chunk, static_cast<std::size_t>(got));
      }
    } else {
      ::kill(pid.load(), SIGKILL);
      hook.join();
      const RunResult answer = run_hook(socket, {"ctl", "answer", n, "\"allow\""});
      EXPECT_EQ(answer.exit_status, 2) << answer.out;
      reply = answer.out;
      ++number;  // the ctl connection's
    }
    EXPECT_TRUE(contains(reply, "\"error\"")) << reply;
    EXPECT_FALSE(contains(reply, "\"decision\"")) << reply;
    ++number;
  }
  EXPECT_EQ(monitor.stop(), 0);
}

}  // namespace
}  // namespace testing_support
