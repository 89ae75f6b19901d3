// Tests for --ask: the decisions typed at the terminal, and what the hook prints for each
// agent and choice, through the built velmar-monitor and velmar-hook.
#include "decisions.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "testing/monitor_process.h"

namespace monitor {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing_support::contains;
using testing_support::MonitorProcess;
using testing_support::run_hook;
using testing_support::RunResult;
using testing_support::TempDir;

// Each line is parsed against two table rows, one whose ask text is filled and one whose ask text
// is empty, so the expected results can differ only for "a" and "ask".
TEST(Decisions, TypedAnswersAndTheirSpellings) {
  const PermissionEvent* with_ask = find_permission_event("cursor", "beforeShellExecution");
  // Grok's row is reached here by its second name; the hook's own argument in the tests below is
  // the first one, PreToolUse. Both names lead to the same row.
  const PermissionEvent* without_ask = find_permission_event("grok", "pre_tool_use");
  // ASSERT, not EXPECT: both pointers are dereferenced in the loop, so a missing row has to end
  // the test here.
  ASSERT_NE(with_ask, nullptr);
  ASSERT_NE(without_ask, nullptr);
  struct Case {
    std::string_view line;
    std::optional<Decision> with_ask;
    std::optional<Decision> without_ask;
  };
  // The line is stripped and lowercased, then compared as one whole word: "  Yes \r" becomes "yes"
  // and allows, while "y n" and "allowed" match no word and give nothing. An empty line gives
  // nothing too, so pressing Enter by mistake decides nothing.
  const Case cases[] = {
      {"y", Decision::kAllow, Decision::kAllow},
      {"  Yes \r", Decision::kAllow, Decision::kAllow},
      {"ALLOW", Decision::kAllow, Decision::kAllow},
      {"n", Decision::kDeny, Decision::kDeny},
      {"deny", Decision::kDeny, Decision::kDeny},
      {"a", Decision::kAsk, std::nullopt},
      {"ask", Decision::kAsk, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"y n", std::nullopt, std::nullopt},
      {"allowed", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parse_decision(c.line, *with_ask), c.with_ask);
    EXPECT_EQ(parse_decision(c.line, *without_ask), c.without_ask);
  }
}

// Agent and event are matched exactly, case included. Copilot depends on that: preToolUse and
// PreToolUse are two rows with different output formats, and a lookup that ignored case would
// answer one of them in the other's format.
TEST(Decisions, OnlyPermissionEventsAsk) {
  EXPECT_NE(find_permission_event("copilot", "preToolUse"), nullptr);
  EXPECT_NE(find_permission_event("copilot", "PreToolUse"), nullptr);
  EXPECT_EQ(find_permission_event("copilot", "pretooluse"), nullptr);
  EXPECT_EQ(find_permission_event("claude", "Stop"), nullptr);
  // An event name counts only together with its agent: PreToolUse is in the table for several
  // agents, but OpenCode's one row is tool.execute.before.
  EXPECT_EQ(find_permission_event("opencode", "PreToolUse"), nullptr);
  EXPECT_EQ(find_permission_event("grok", ""), nullptr);
}

// Spelled out again because the table's texts sit in an unnamed namespace in decisions.cc; a
// change of the wording there has to be repeated here.
constexpr std::string_view DENIED = "Denied in velmar-monitor";

// Puts the reason between two pieces of JSON text. The pieces bring their own quotes and braces,
// and nothing is escaped.
std::string with_reason(std::string_view start, std::string_view end) {
  return std::string(start) + std::string(DENIED) + std::string(end);
}

// For every agent's permission events and every choice it offers: the line the hook
// prints for the agent, exactly.
TEST(Ask, TheHookPrintsTheChoiceInTheAgentsFormat) {
  // One run of the hook: args are the agent and event given on its command line, input is the
  // event it reads, and typed is the line entered at the monitor's terminal.
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string typed;
    std::string want;  // without its line feed; empty: no output at all
  };
  const std::string claude_pre = R"({"hook_event_name":"PreToolUse","tool_name":"Bash"})";
  const std::string permission = R"({"hook_event_name":"PermissionRequest","tool_name":"Bash"})";
  const std::string cursor_shell = R"({"hook_event_name":"beforeShellExecution","command":"ls"})";
  const std::string cursor_mcp = R"({"hook_event_name":"beforeMCPExecution","tool_name":"q"})";
  const std::string cursor_pre = R"({"hook_event_name":"preToolUse","tool_name":"Shell"})";
  const std::string gemini = R"({"hook_event_name":"BeforeTool","tool_name":"run_shell"})";
  // This input has no event name, so it serves for both preToolUse and permissionRequest; only the
  // hook's second argument tells the two apart.
  const std::string copilot_cli = R"({"toolName":"bash","toolArgs":"{\"command\":\"ls\"}"})";
  const std::string copilot_vscode = R"({"hookEventName":"PreToolUse","tool_name":"run"})";
  const std::string antigravity = R"({"toolCall":{"name":"run_command","args":{}}})";
  const std::string grok = R"({"hookEventName":"pre_tool_use","toolName":"run"})";
  const std::string opencode = R"({"cwd":"/p","tool_name":"bash","tool_input":{"command":"ls"}})";
  // The expected lines are written out by hand and not fetched with decision_output, so that a
  // mistake in the table cannot also change what the test expects.
  const std::string pre_allow =
      R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow"}})";
  const std::string pre_deny = with_reason(
      R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny",)"
      R"("permissionDecisionReason":")",
      R"("}})");
  const std::string pre_ask =
      R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"ask"}})";
  const std::string request_allow = R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest",)"
                                    R"("decision":{"behavior":"allow"}}})";
  const std::string request_deny = with_reason(
      R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"deny",)"
      R"("message":")",
      R"("}}})");
  // The inner call builds the tail with agent_message and its reason, and the outer one puts the
  // same reason before it as user_message, so the text appears twice in the line.
  const std::string cursor_deny = with_reason(R"({"permission":"deny","user_message":")",
                                              with_reason(R"(","agent_message":")", "\"}"));
  const std::string decision_deny = with_reason(R"({"decision":"deny","reason":")", "\"}");
  // An empty want goes with the rows whose allow is "null" (Codex's PreToolUse and Gemini's
  // BeforeTool). Events without an "a" case are those whose ask is empty: the monitor would ask
  // again and the question would stay open. A new row in the table needs its cases added here by
  // hand.
  const Case cases[] = {
      {{"claude", "PreToolUse"}, claude_pre, "y", pre_allow},
      {{"claude", "PreToolUse"}, claude_pre, "n", pre_deny},
      {{"claude", "PreToolUse"}, claude_pre, "a", pre_ask},
      {{"claude", "PermissionRequest"}, permission, "y", request_allow},
      {{"claude", "PermissionRequest"}, permission, "n", request_deny},
      {{"codex", "PreToolUse"}, claude_pre, "y", ""},
      {{"codex", "PreToolUse"}, claude_pre, "n", pre_deny},
      {{"codex", "PermissionRequest"}, permission, "y", request_allow},
      {{"codex", "PermissionRequest"}, permission, "n", request_deny},
      {{"cursor", "beforeShellExecution"}, cursor_shell, "y", R"({"permission":"allow"})"},
      {{"cursor", "beforeShellExecution"}, cursor_shell, "n", cursor_deny},
      {{"cursor", "beforeShellExecution"}, cursor_shell, "a", R"({"permission":"ask"})"},
      {{"cursor", "beforeMCPExecution"}, cursor_mcp, "y", R"({"permission":"allow"})"},
      {{"cursor", "beforeMCPExecution"}, cursor_mcp, "n", cursor_deny},
      {{"cursor", "beforeMCPExecution"}, cursor_mcp, "a", R"({"permission":"ask"})"},
      {{"cursor", "preToolUse"}, cursor_pre, "y", R"({"permission":"allow"})"},
      {{"cursor", "preToolUse"}, cursor_pre, "n", cursor_deny},
      {{"gemini", "BeforeTool"}, gemini, "y", ""},
      {{"gemini", "BeforeTool"}, gemini, "n", decision_deny},
      {{"copilot", "preToolUse"}, copilot_cli, "y", R"({"permissionDecision":"allow"})"},
      {{"copilot", "preToolUse"},
       copilot_cli,
       "n",
       with_reason(R"({"permissionDecision":"deny","permissionDecisionReason":")", "\"}")},
      {{"copilot", "preToolUse"}, copilot_cli, "a", R"({"permissionDecision":"ask"})"},
      {{"copilot", "permissionRequest"}, copilot_cli, "y", R"({"behavior":"allow"})"},
      {{"copilot", "permissionRequest"},
       copilot_cli,
       "n",
       with_reason(R"({"behavior":"deny","message":")", "\"}")},
      {{"copilot", "PreToolUse"}, copilot_vscode, "y", pre_allow},
      {{"copilot", "PreToolUse"}, copilot_vscode, "n", pre_deny},
      {{"copilot", "PreToolUse"}, copilot_vscode, "a", pre_ask},
      {{"antigravity", "PreToolUse"}, antigravity, "y", R"({"decision":"allow"})"},
      {{"antigravity", "PreToolUse"}, antigravity, "n", decision_deny},
      {{"antigravity", "PreToolUse"}, antigravity, "a", R"({"decision":"ask"})"},
      {{"grok", "PreToolUse"}, grok, "y", R"({"decision":"allow"})"},
      {{"grok", "PreToolUse"}, grok, "n", decision_deny},
      {{"opencode", "tool.execute.before"}, opencode, "y", R"({"decision":"allow"})"},
      {{"opencode", "tool.execute.before"}, opencode, "n", decision_deny},
  };
  TempDir dir;
  const std::string socket = dir.path() + "/velmar.sock";
  // One monitor serves all the cases, so its question numbers run on from case to case and each
  // case must leave no question open for the next.
  MonitorProcess monitor({"--socket", socket, "--ask"}, {.typed_input = true});
  ASSERT_TRUE(monitor.wait_for("listening on")) << monitor.output();
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.typed);
    // Raised before the hook starts, since the monitor's first question is #1. It stays in step
    // because every case raises exactly one question.
    ++number;
    RunResult hook;
    // The hook does not return until its question is settled, so it runs on its own thread while
    // this one types the answer. The thread writes the result, which is read only after the join.
    std::thread agent([&] { hook = run_hook(socket, c.args, c.input); });
    // The outcome is kept and asserted only after the join: leaving the test here with the thread
    // still joinable would end the whole program through std::terminate. The space after the
    // number keeps "#1" from matching "#10".
    const bool asked = monitor.wait_for("question #" + std::to_string(number) + " ");
    if (asked) monitor.type(c.typed);
    agent.join();
    ASSERT_TRUE(asked) << monitor.output();
    testing_support::expect_clean(hook);
    // A decision is printed as one line with its line feed; where the allow is "null" not even a
    // line feed may appear.
    EXPECT_EQ(hook.out, c.want.empty() ? "" : c.want + "\n");
  }
  EXPECT_EQ(monitor.stop(), 0);
}

// Questions wait in the order they came and are answered in that order; an answer the
// event does not offer is asked again; other events are not held.
TEST(Ask, QuestionsQueueInOrder) {
  TempDir dir;
  const std::string socket = dir.path() + "/velmar.sock";
  MonitorProcess monitor({"--socket", socket, "--ask"}, {.typed_input = true});
  ASSERT_TRUE(monitor.wait_for("listening on")) << monitor.output();

  RunResult first;
  RunResult second;
  std::thread one([&] {
    first = run_hook(socket, {"grok", "PreToolUse"},
                     R"({"hookEventName":"pre_tool_use","toolName":"run_terminal_command",)"
                     R"("toolInput":{"command":"cargo test"}})");
  });
  // The second hook starts only once the first question is on the screen. Started together, either
  // could arrive first and take #1, and the checks on numbers and order below would fail at
  // random.
  ASSERT_TRUE(monitor.wait_for("question #1 ")) << monitor.output();
  std::thread two([&] {
    second = run_hook(socket, {"cursor", "beforeShellExecution"},
                      R"({"hook_event_name":"beforeShellExecution","command":"rm -rf build"})");
  });
  // A waiting question gets a single "then" line with its number and what it would run; its own
  // "question #2" heading comes only when #1 is settled, which is checked further down.
  ASSERT_TRUE(
      monitor.wait_for("  then #2 cursor beforeShellExecution  shell command: rm -rf build\n"))
      << monitor.output();
  // The heading shows the event name found in the JSON, pre_tool_use, and not the hook's argument
  // PreToolUse. The monitor was started without --ask-timeout, and the time left begins at 60 s.
  EXPECT_TRUE(contains(monitor.output(),
                       "question #1 grok pre_tool_use  (60 s left)\n"
                       "  tool: run_terminal_command\n  command: cargo test\n"))
      << monitor.output();

  // Not a permission event: answered at once while both questions wait.
  const RunResult stop = run_hook(socket, {"claude", "Stop"}, R"({"hook_event_name":"Stop"})");
  EXPECT_EQ(stop.out, "");
  // Had the event been queued behind the two open questions, the hook would still be waiting, as
  // neither has been answered yet.
  EXPECT_LT(stop.elapsed, milliseconds(1000));

  monitor.type("a");  // Grok has no "ask"
  // The prompt offers only the choices this event has, so ask is not listed. The refused line uses
  // up nothing: #1 stays open and the "n" below answers it.
  ASSERT_TRUE(monitor.wait_for("answer y (allow), n (deny), or v to see the whole event\n"))
      << monitor.output();
  monitor.type("n");
  one.join();
  // The two questions get opposite answers, in two agents' formats, so an answer delivered to the
  // wrong hook would show.
  EXPECT_EQ(first.out, with_reason(R"({"decision":"deny","reason":")", "\"}\n"));
  ASSERT_TRUE(monitor.wait_for("question #2 cursor")) << monitor.output();
  monitor.type("y");
  two.join();
  EXPECT_EQ(second.out, "{\"permission\":\"allow\"}\n");
  EXPECT_EQ(monitor.stop(), 0);
}

// A question nobody answers in time, or whose agent gives up, or that comes when nobody
// can answer, gets no decision: the hook prints what it prints without an application.
TEST(Ask, AQuestionWithoutAnAnswerGetsNoDecision) {
  TempDir dir;
  const std::string socket = dir.path() + "/velmar.sock";
  // A limit of 1 s keeps the test short, and the time checks below are set around it: at least
  // 1000 ms for a question that ran out, under 900 ms for one settled at once.
  MonitorProcess monitor({"--socket", socket, "--ask", "--ask-timeout", "1"},
                         {.typed_input = true});
  ASSERT_TRUE(monitor.wait_for("listening on")) << monitor.output();
  // The two agents differ in what the hook prints without a decision: a permission line for
  // Cursor, nothing for Claude.
  const std::string cursor = R"({"hook_event_name":"preToolUse","tool_name":"Shell"})";
  const std::string claude = R"({"hook_event_name":"PreToolUse","tool_name":"Bash"})";

  // Unanswered for the whole limit.
  RunResult late = run_hook(socket, {"cursor", "preToolUse"}, cursor);
  EXPECT_EQ(late.out, "{\"permission\":\"allow\"}\n");
  EXPECT_GE(late.elapsed, milliseconds(1000));
  // The hook's output cannot prove a timeout, as Cursor's line reads the same when a person
  // allows. The monitor's own words and its reply with hold false do.
  EXPECT_TRUE(monitor.wait_for("#1 no decision within 1 s\nreply: {\"hold\":false}"))
      << monitor.output();
  late = run_hook(socket, {"claude", "PreToolUse"}, claude);
  EXPECT_EQ(late.out, "");
  EXPECT_GE(late.elapsed, milliseconds(1000));

  // The agent kills its hook before the answer, which closes the hook's connection: the
  // question goes away.
  {
    // A bare connection stands in for the hook, so that the test decides when it hangs up: the
    // descriptor is closed at the end of this block.
    const velmar_posix::UniqueFd hook = testing_support::connect_to(socket);
    ASSERT_TRUE(testing_support::write_all(
        hook.get(), R"({"v":1,"app":"claude","ppids":[],"parent_names":[],"env":{},)"
                    R"("hook":{"hook_event_name":"PreToolUse"}})"
                    "\n"));
    // The hook first hears that it is being held; the decision would follow as a later line on the
    // same connection.
    EXPECT_EQ(testing_support::read_line(hook.get()), "{\"hold\":true}\n");
    // The two questions that ran out were #1 and #2; a number is not used again.
    ASSERT_TRUE(monitor.wait_for("question #3 ")) << monitor.output();
  }
  EXPECT_TRUE(
      monitor.wait_for("#3 reply not sent: the agent gave up waiting (the hook hung up); "
                       "the question is withdrawn\n"))
      << monitor.output();

  // Nobody left at the terminal: open and later questions get no decision at once.
  RunResult open;
  std::thread agent([&] { open = run_hook(socket, {"cursor", "preToolUse"}, cursor); });
  ASSERT_TRUE(monitor.wait_for("question #4 ")) << monitor.output();
  // Closed only after #4 is on the screen, so that this run covers a question already open when
  // the input ends. The run after it covers one that arrives later.
  monitor.close_input();
  agent.join();
  EXPECT_EQ(open.out, "{\"permission\":\"allow\"}\n");
  // Below the 1 s limit, so it was the closed input that settled the question and not the timeout.
  EXPECT_LT(open.elapsed, milliseconds(900));
  const RunResult after = run_hook(socket, {"cursor", "preToolUse"}, cursor);
  EXPECT_EQ(after.out, "{\"permission\":\"allow\"}\n");
  EXPECT_LT(after.elapsed, milliseconds(900));
  EXPECT_EQ(monitor.stop(), 0);
}

}  // namespace
}  // namespace monitor
