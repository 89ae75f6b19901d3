// End-to-end tests of the monitor's loop: the default answer, connections served at once,
// --json and the filters, through the built velmar-monitor and velmar-hook.
#include "serve.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/doc_blocks.h"
#include "testing/monitor_process.h"
#include "velmar_protocol/json.h"

namespace testing_support {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing_support::Clock;
using testing_support::connect_to;
using testing_support::contains;
using testing_support::empty_snapshot;
using testing_support::HOOK;
using testing_support::MONITOR;
using testing_support::MonitorProcess;
using testing_support::run_hook;
using testing_support::RunResult;
using testing_support::TempDir;
using velmar_protocol::Value;

struct AgentEvent {
  std::vector<std::string> args;
  std::string input;
};

// Every agent's permission events, a few others, and the cases where a name decides.
const AgentEvent AGENT_EVENTS[] = {
    {{"claude", "PreToolUse"}, R"({"hook_event_name":"PreToolUse","tool_name":"Bash"})"},
    {{"claude", "PermissionRequest"}, R"({"hook_event_name":"PermissionRequest"})"},
    {{"claude", "Stop"}, R"({"hook_event_name":"Stop"})"},
    {{"codex", "PreToolUse"}, R"({"hook_event_name":"PreToolUse"})"},
    {{"codex", "PermissionRequest"}, R"({"hook_event_name":"PermissionRequest"})"},
    {{"cursor", "beforeShellExecution"}, R"({"hook_event_name":"beforeShellExecution"})"},
    {{"cursor", "beforeMCPExecution"}, R"({"hook_event_name":"beforeMCPExecution"})"},
    {{"cursor", "preToolUse"}, R"({"hook_event_name":"preToolUse","tool_name":"Shell"})"},
    {{"cursor", "stop"}, R"({"hook_event_name":"stop"})"},
    // Only "hook_event_name" makes Cursor's fallback, and the argument is not used here.
    {{"cursor", "preToolUse"}, R"({"hookEventName":"preToolUse"})"},
    // Completed from the argument.
    {{"cursor", "preToolUse"}, R"({"tool_name":"Shell"})"},
    {{"gemini", "BeforeTool"}, R"({"hook_event_name":"BeforeTool"})"},
    {{"copilot", "preToolUse"}, R"({"toolName":"bash","toolArgs":"{}"})"},
    {{"copilot", "permissionRequest"}, R"({"toolName":"bash"})"},
    {{"copilot", "PreToolUse"}, R"({"hookEventName":"PreToolUse","tool_name":"x"})"},
    {{"antigravity", "PreToolUse"}, R"({"toolCall":{"name":"run_command"}})"},
    {{"grok", "PreToolUse"}, R"({"hookEventName":"pre_tool_use","toolName":"run"})"},
    {{"opencode", "tool.execute.before"}, R"({"tool_name":"bash"})"},
    {{"t3", "Stop"}, "[1,2]"},
};

std::string describe(const AgentEvent& e) { return e.args[0] + " " + e.args[1] + " " + e.input; }

// Without options every agent gets exactly what it gets when no application runs.
TEST(MonitorDefault, EveryAgentGetsWhatItGetsWithoutAnApplication) {
  TempDir dir;
  const std::string socket = dir.path() + "/velmar.sock";
  int relayed = 0;
  {
    MonitorProcess monitor({"--socket", socket});
    ASSERT_TRUE(monitor.wait_for("listening on")) << monitor.output();
    for (const AgentEvent& e : AGENT_EVENTS) {
      SCOPED_TRACE(describe(e));
      const RunResult alone = run_hook(dir.path() + "/nobody.sock", e.args, e.input);
      const RunResult answered = run_hook(socket, e.args, e.input);
      testing_support::expect_clean(answered);
      EXPECT_EQ(answered.out, alone.out);
      ++relayed;
      EXPECT_TRUE(monitor.wait_for("#" + std::to_string(relayed) + " relay  " + e.args[0]))
          << monitor.output();
    }
    EXPECT_EQ(monitor.stop(), 0);
    // Each one reached the monitor and got the frame that answers nothing.
    std::size_t no_answers = 0;
    for (std::size_t at = 0; (at = monitor.output().find("reply: {\"hold\":false} (no answer",
                                                         at)) != std::string::npos;
         ++at) {
      ++no_answers;
    }
    EXPECT_EQ(no_answers, std::size(AGENT_EVENTS)) << monitor.output();
  }
  // What "nothing running" means, so that the comparison above cannot pass by accident.
  EXPECT_EQ(run_hook(socket, {"cursor", "preToolUse"}, R"({"hook_event_name":"preToolUse"})").out,
            "{\"permission\":\"allow\"}\n");
  EXPECT_EQ(run_hook(socket, {"claude", "PreToolUse"}, R"({"hook_event_name":"PreToolUse"})").out,
            "");
}

// One connection is held while ten control requests and ten relayed events come at once:
// the control requests are answered at once, the events are held side by side.
TEST(MonitorConnections, AHoldHoldsUpNobodyElse) {
  TempDir dir;
  const std::string socket = dir.path() + "/velmar.sock";
  constexpr milliseconds HOLD{2000};
  MonitorProcess monitor({"--socket", socket, "--hold", "2", "--reply", R"({"ok":1})"});
  ASSERT_TRUE(monitor.wait_for("listening on")) << monitor.output();

  RunResult first;
  std::thread held([&] { first = run_hook(socket, {"claude", "Stop"}, R"({"x":1})"); });
  ASSERT_TRUE(monitor.wait_for("the final reply follows in 2 s")) << monitor.output();

  constexpr int OTHERS = 10;
  std::vector<RunResult> controls(OTHERS);
  std::vector<RunResult> events(OTHERS);
  std::vector<std::thread> runs;
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < OTHERS; ++i) {
    runs.emplace_back([&, i] { controls[i] = run_hook(socket, {"ctl", "snapshot"}); });
    runs.emplace_back([&, i] {
      events[i] =
          run_hook(socket, {"cursor", "beforeShellExecution"},
                   R"({"hook_event_name":"beforeShellExecution","n":)" + std::to_string(i) + "}");
    });
  }
  for (std::thread& t : runs) t.join();
  const auto all_done = Clock::now() - start;
  held.join();

  milliseconds slowest_control{0};
  for (const RunResult& r : controls) {
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_TRUE(empty_snapshot(r.out)) << r.out;
    slowest_control = std::max(slowest_control, r.elapsed);
  }
  milliseconds slowest_event{0};
  for (const RunResult& r : events) {
    testing_support::expect_clean(r);
    // Not Cursor's fallback: each was held and then answered.
    EXPECT_EQ(r.out, "{\"ok\":1}\n");
    EXPECT_GE(r.elapsed, HOLD);
    slowest_event = std::max(slowest_event, r.elapsed);
  }
  EXPECT_EQ(first.out, "{\"ok\":1}\n");
  // One after another they would take 10 x 2 s; a control request would wait out the hold.
  EXPECT_LT(slowest_control, milliseconds(1500));
  EXPECT_LT(all_done, HOLD + milliseconds(3000));
  std::printf(
      "measured: slowest of %d control requests %lld ms, slowest of %d held events "
      "%lld ms (hold %lld ms), all %lld ms\n",
      OTHERS, static_cast<long long>(slowest_control.count()), OTHERS,
      static_cast<long long>(slowest_event.count()), static_cast<long long>(HOLD.count()),
      static_cast<long long>(std::chrono::duration_cast<milliseconds>(all_done).count()));
  EXPECT_EQ(monitor.stop(), 0);

  // Each request's lines came out in one piece: every block, up to its blank line, is about
  // one request and starts with its time and number.
  // (Up to the table of what fired, which the stop shows.)
  const std::string shown = monitor.output().substr(0, monitor.output().find("what fired since"));
  std::size_t blocks = 0;
  for (std::size_t at = shown.find("\n\n[") + 2; at < shown.size(); ++blocks) {
    const std::size_t end = std::min(shown.find("\n\n", at), shown.size());
    const std::string block = shown.substr(at, end - at);
    const std::size_t number = block.find("] #");
    EXPECT_EQ(number, std::string("[hh:mm:ss").size()) << block;
    EXPECT_EQ(block.find("] #", number + 1), std::string::npos) << block;
    at = end + 2;
  }
  // The held one's request and final reply, each other event's too, each control request.
  EXPECT_GE(blocks, 2 + 2 * OTHERS + OTHERS) << shown;
}

std::vector<Value> json_lines(const std::string& text) {
  std::vector<Value> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    SCOPED_TRACE(line);
    auto value = velmar_protocol::parse(line);
    EXPECT_TRUE(value) << "not one JSON text";
    if (value) lines.push_back(std::move(value.value()));
  }
  return lines;
}

std::string compact(const Value* value) {
  return value != nullptr ? velmar_protocol::to_compact(*value) : "(missing)";
}

// Writes `line` on a connection of its own and returns the answer.
std::string exchange_raw(const std::string& socket, std::string_view line) {
  const velmar_posix::UniqueFd fd = connect_to(socket);
  if (!fd.valid() || !testing_support::write_all(fd.get(), line)) return "";
  return testing_support::read_line(fd.get());
}

// A session recorded with --json reads back line by line, and its events, replayed
// through the hook, reach the application as they did the first time.
TEST(MonitorJson, LinesParseAndReplayThroughTheHook) {
  TempDir dir;
  const std::string socket = dir.path() + "/velmar.sock";
  std::string recorded;
  {
    MonitorProcess monitor({"--socket", socket, "--json"}, {.separate_errors = true});
    ASSERT_TRUE(monitor.wait_for("listening on")) << monitor.errors();
    for (const AgentEvent& e : AGENT_EVENTS) {
      EXPECT_EQ(run_hook(socket, e.args, e.input).exit_status, 0);
    }
    EXPECT_EQ(run_hook(socket, {"ctl", "send", "k", "hello"}).out, "{}\n");
    // Not the hook's own form: repeated members, a number's spelling, spaces.
    const std::string odd = R"( {"v":1, "ctl":"x","args":{"k":1,"k":2.50}} )";
    EXPECT_EQ(exchange_raw(socket, odd + "\r\n"), "{\"output\":{}}\n");
    EXPECT_EQ(monitor.stop(), 0);
    recorded = monitor.output();
    EXPECT_FALSE(contains(monitor.output(), "listening")) << "standard output holds only lines";
    EXPECT_TRUE(contains(recorded, R"("request":{"v":1, "ctl":"x","args":{"k":1,"k":2.50}},)"))
        << recorded;
  }

  std::vector<Value> lines = json_lines(recorded);
  // The relayed events, the two control requests and, at the stop, what fired.
  ASSERT_EQ(lines.size(), std::size(AGENT_EVENTS) + 3) << recorded;
  EXPECT_EQ(*lines.back().find("kind"), Value("fired"));
  lines.pop_back();
  std::vector<const Value*> relays;
  for (const Value& line : lines) {
    SCOPED_TRACE(velmar_protocol::to_compact(line));
    const Value* kind = line.find("kind");
    ASSERT_NE(kind, nullptr);
    for (const char* key : {"time", "number", "agent", "event", "request", "held", "reply"}) {
      EXPECT_NE(line.find(key), nullptr) << key;
    }
    if (*kind == Value("relay")) {
      relays.push_back(&line);
      EXPECT_EQ(compact(line.find("reply")), R"({"hold":false})");
    } else {
      EXPECT_EQ(*kind, Value("control"));
      EXPECT_EQ(compact(line.find("reply")), R"({"output":{}})");
    }
  }
  ASSERT_EQ(relays.size(), std::size(AGENT_EVENTS));

  // The replay, into a second recording.
  MonitorProcess replay({"--socket", socket, "--json"}, {.separate_errors = true});
  ASSERT_TRUE(replay.wait_for("listening on")) << replay.errors();
  for (const Value* line : relays) {
    const Value* request = line->find("request");
    ASSERT_NE(request, nullptr);
    std::vector<std::string> args = {request->find("app")->as_string()};
    if (line->find("event")->is_string()) args.push_back(line->find("event")->as_string());
    EXPECT_EQ(run_hook(socket, args, compact(request->find("hook"))).exit_status, 0);
  }
  EXPECT_EQ(replay.stop(), 0);
  const std::vector<Value> replayed = json_lines(replay.output());
  ASSERT_EQ(replayed.size(), relays.size() + 1);  // and what fired

  for (std::size_t i = 0; i < relays.size(); ++i) {
    const Value* before = relays[i]->find("request");
    const Value* after = replayed[i].find("request");
    SCOPED_TRACE(compact(before));
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(compact(after->find("app")), compact(before->find("app")));
    EXPECT_EQ(compact(after->find("hook")), compact(before->find("hook")));
    EXPECT_EQ(compact(replayed[i].find("event")), compact(relays[i]->find("event")));
  }
}

// Every numbered connection gets a line, an unreadable request and a client that hangs
// up without one included, and every line has the same members.
TEST(MonitorJson, EveryNumberHasALineWithTheSameMembers) {
  TempDir dir;
  const std::string socket = dir.path() + "/velmar.sock";
  MonitorProcess monitor({"--socket", socket, "--json"}, {.separate_errors = true});
  ASSERT_TRUE(monitor.wait_for("listening on")) << monitor.errors();
  EXPECT_EQ(run_hook(socket, {"claude", "Stop"}, R"({"x":1})").exit_status, 0);
  EXPECT_EQ(exchange_raw(socket, "{not json\n"), "");
  { const velmar_posix::UniqueFd gone = connect_to(socket); }
  EXPECT_EQ(exchange_raw(socket, "[1]\n"), "");
  EXPECT_EQ(run_hook(socket, {"ctl", "stop", "k"}).out, "{}\n");
  ASSERT_TRUE(monitor.wait_for("\"number\":5,")) << monitor.output();
  EXPECT_EQ(monitor.stop(), 0);

  std::vector<Value> lines = json_lines(monitor.output());
  ASSERT_EQ(lines.size(), 6u) << monitor.output();
  const std::vector<std::string> members = {"time",     "number",  "kind",    "agent",
                                            "event",    "request", "held",    "reply",
                                            "decision", "note",    "dropped", "fired"};
  // The last line, written at the stop, tells what fired.
  const Value fired = lines.back();
  lines.pop_back();
  EXPECT_EQ(*fired.find("kind"), Value("fired"));
  EXPECT_EQ(fired.find("fired")->find("arrived")->as_array().size(), 1u);
  std::vector<std::string> fired_keys;
  for (const auto& member : fired.as_object()) fired_keys.push_back(member.key);
  EXPECT_EQ(fired_keys, members);
  const std::string kinds[] = {"relay", "other", "other", "other", "control"};
  std::vector<std::uint64_t> numbers;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(velmar_protocol::to_compact(lines[i]));
    ASSERT_TRUE(lines[i].is_object());
    std::vector<std::string> keys;
    for (const auto& member : lines[i].as_object()) keys.push_back(member.key);
    EXPECT_EQ(keys, members);
    numbers.push_back(lines[i].find("number")->as_uint());
  }
  std::sort(numbers.begin(), numbers.end());
  EXPECT_EQ(numbers, (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
  for (const Value& line : lines) {
    EXPECT_EQ(*line.find("kind"), Value(kinds[line.find("number")->as_uint() - 1]));
  }
  EXPECT_TRUE(contains(monitor.output(), R"("request":null,"held":false,"reply":null,)"
                                         R"("decision":null,"note":"unreadable request)"))
      << monitor.output();
  EXPECT_TRUE(contains(monitor.output(), R"("note":"hung up without sending a request")"))
      << monitor.output();
}

// The filters choose what is shown; every request is answered all the same.
TEST(MonitorFilters, ShowTheChosenRequestsAndAnswerAll) {
  struct Case {
    std::vector<std::string> filters;
    std::vector<bool> shown;  // claude PreToolUse, cursor preToolUse, cursor stop, ctl
  };
  const Case cases[] = {
      {{}, {true, true, true, true}},
      {{"--agent", "cursor"}, {false, true, true, false}},
      {{"--agent", "cursor", "--agent", "claude"}, {true, true, true, false}},
      {{"--event", "preToolUse", "--event", "PreToolUse"}, {true, true, false, false}},
      {{"--agent", "cursor", "--event", "stop"}, {false, false, true, false}},
  };
  for (const bool json : {false, true}) {
    for (const Case& c : cases) {
      std::string trace = json ? "--json" : "text";
      for (const std::string& f : c.filters) trace += " " + f;
      SCOPED_TRACE(trace);
      TempDir dir;
      const std::string socket = dir.path() + "/velmar.sock";
      std::vector<std::string> args = {"--socket", socket, "--reply", R"({"r":1})"};
      args.insert(args.end(), c.filters.begin(), c.filters.end());
      if (json) args.emplace_back("--json");
      MonitorProcess monitor(args, {.separate_errors = true});
      ASSERT_TRUE(monitor.wait_for("listening on")) << monitor.errors();
      // The banner names the filters in force.
      std::string in_force;
      for (std::size_t i = 0; i < c.filters.size(); i += 2) {
        in_force += " " + c.filters[i] + " " + c.filters[i + 1];
      }
      const std::string& banner = json ? monitor.errors() : monitor.output();
      EXPECT_EQ(contains(banner, "showing only" + in_force + " (all are answered)\n"),
                !c.filters.empty())
          << banner;

      EXPECT_EQ(
          run_hook(socket, {"claude", "PreToolUse"}, R"({"hook_event_name":"PreToolUse"})").out,
          "{\"r\":1}\n");
      EXPECT_EQ(run_hook(socket, {"cursor", "preToolUse"}, R"({"tool_name":"Shell"})").out,
                "{\"r\":1}\n");
      EXPECT_EQ(run_hook(socket, {"cursor", "stop"}, R"({"hook_event_name":"stop"})").out,
                "{\"r\":1}\n");
      EXPECT_TRUE(empty_snapshot(run_hook(socket, {"ctl", "snapshot"}).out));
      EXPECT_EQ(monitor.stop(), 0);

      // Up to the table of what fired at the stop, which counts every event that arrived.
      const std::string shown = monitor.output().substr(
          0, monitor.output().find(json ? R"("kind":"fired")" : "what fired since"));
      const std::string markers[] = {
          json ? R"("agent":"claude","event":"PreToolUse")" : "relay  claude  PreToolUse",
          json ? R"("agent":"cursor","event":"preToolUse")" : "relay  cursor  preToolUse",
          json ? R"("agent":"cursor","event":"stop")" : "relay  cursor  stop",
          json ? R"("kind":"control")" : "control  snapshot"};
      for (std::size_t i = 0; i < std::size(markers); ++i) {
        EXPECT_EQ(contains(shown, markers[i]), c.shown[i]) << markers[i] << "\n" << shown;
      }
    }
  }
}

// --version and the installed manual pages tell the same version.
TEST(MonitorVersion, IsTheOneOfTheManualPages) {
  testing_support::RunOptions options;
  options.args = {"--version"};
  const RunResult run = testing_support::run_binary(MONITOR, options);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.err, "");
  ASSERT_TRUE(run.out.starts_with("velmar-monitor ") && run.out.ends_with("\n")) << run.out;
  const std::string version = run.out.substr(15, run.out.size() - 16);
  EXPECT_FALSE(version.empty());
  for (const char* page : {"velmar-hook.1", "velmar-monitor.1"}) {
    SCOPED_TRACE(page);
    const std::string text =
        testing_support::read_text(VELMAR_BINARY_DIR "/man/" + std::string(page));
    EXPECT_TRUE(contains(text, " \"velmar-hook " + version + "\" \"User Commands\"\n")) << text;
  }
}

}  // namespace
}  // namespace testing_support
