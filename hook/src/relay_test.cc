// Tests for the relay's pure steps: agent names, event-name completion, the permission
// fallback flag and the environment map.
#include "relay.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "testing/relay_line.h"
#include "testing/scoped_env.h"

namespace relay {
namespace {

using testing_support::ScopedEnv;

// The match is exact: case, length and surrounding bytes all count. The accepted list holds the
// nine names, and the refused list holds near misses of them.
TEST(RelayAgents, OnlyTheNineExactNames) {
  for (std::string_view name : {"claude", "codex", "cursor", "gemini", "copilot", "opencode",
                                "antigravity", "grok", "t3"}) {
    EXPECT_TRUE(is_agent(name)) << name;
  }
  // Each refused name is one slip away from an accepted one or shares its start: "t" is a prefix
  // of "t3" and "t33" runs past it, while "cursor-agent" begins with a whole valid name. A prefix
  // or case-blind comparison would let some of these through.
  for (std::string_view name : {"", "ctl", "Claude", "CLAUDE", "claude ", " claude", "claude2",
                                "claud", "t", "t33", "cursor-agent", "grok\n"}) {
    EXPECT_FALSE(is_agent(name)) << name;
  }
  using namespace std::string_view_literals;
  // The sv suffix keeps the NUL, so the view is seven bytes long. Built from a plain char pointer
  // it would stop at the NUL, become "claude" and be accepted.
  EXPECT_FALSE(is_agent("claude\0"sv));
}

// Runs the whole path, from scan through name_to_append to write_request_line, and looks only at
// the event carried in the finished line.
TEST(RelayEventName, AppendedLastOnlyToAnObjectThatNamesNoEvent) {
  struct Case {
    std::string_view event;
    std::optional<std::string_view> name;
    std::string_view want;  // compact
  };
  // The comma before the appended member depends on the compact size: "{}" measures 2 bytes and
  // gets none, anything longer gets one. Both kinds are needed here, since a wrong comma would
  // break the JSON.
  const Case cases[] = {
      {"{}", "SessionStart", R"({"hook_event_name":"SessionStart"})"},
      {R"({"b":1,"a":2})", "Stop", R"({"b":1,"a":2,"hook_event_name":"Stop"})"},
      {R"({"b":1})", "a \"quoted\" é", R"({"b":1,"hook_event_name":"a \"quoted\" é"})"},
      // Either spelling of the member, whatever its value, leaves the event alone.
      {R"({"hook_event_name":null,"x":1})", "Stop", R"({"hook_event_name":null,"x":1})"},
      {R"({"hookEventName":"pre_tool_use"})", "PreToolUse", R"({"hookEventName":"pre_tool_use"})"},
      {R"({"hookEventName":7})", "PreToolUse", R"({"hookEventName":7})"},
      // Nested names do not count.
      {R"({"x":{"hook_event_name":"A"}})", "B",
       R"({"x":{"hook_event_name":"A"},"hook_event_name":"B"})"},
      // No second argument, or an event that is not an object.
      {R"({"a":1})", std::nullopt, R"({"a":1})"},
      {"[]", "Stop", "[]"},
      {R"("Stop")", "Stop", R"("Stop")"},
      {"null", "Stop", "null"},
      // The empty argument is a name like any other.
      {"{}", "", R"({"hook_event_name":""})"},
      // A name that is not UTF-8 could not be written as JSON.
      {"{}", "\xff", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    // The empty braces are a default envelope. Its members do not matter, because carried_event
    // takes the event back out of the line before the comparison.
    const auto written = testing_support::written_request_line(c.event, {}, c.name);
    ASSERT_TRUE(written);
    EXPECT_EQ(testing_support::carried_event(written->line), c.want);
  }
}

// The name tested is the one facts_of reports: a string under the top-level "hook_event_name". The
// camel-case spelling counts as naming the event but gives no event_name, so it cannot turn the
// fallback on, and neither can an array, a null or a nested name.
TEST(RelayFallback, OnlyCursorWithOneOfThreeEventNames) {
  struct Case {
    std::string_view app;
    std::string_view event;
    bool want;
  };
  const Case cases[] = {
      {"cursor", R"({"hook_event_name":"preToolUse"})", true},
      {"cursor", R"({"hook_event_name":"beforeMCPExecution","x":1})", true},
      {"cursor", R"({"a":null,"hook_event_name":"beforeShellExecution"})", true},
      {"cursor", R"({"hook_event_name":"PreToolUse"})", false},
      {"cursor", R"({"hook_event_name":"beforeShellExecution "})", false},
      {"cursor", R"({"hook_event_name":"afterFileEdit"})", false},
      {"cursor", R"({"hook_event_name":"stop"})", false},
      {"cursor", R"({"hookEventName":"preToolUse"})", false},
      {"cursor", R"({"hook_event_name":["preToolUse"]})", false},
      {"cursor", R"({"hook_event_name":null})", false},
      {"cursor", R"({"x":{"hook_event_name":"preToolUse"}})", false},
      {"cursor", R"(["preToolUse"])", false},
      {"cursor", R"("preToolUse")", false},
      {"claude", R"({"hook_event_name":"preToolUse"})", false},
      {"Cursor", R"({"hook_event_name":"preToolUse"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.app) + " " + std::string(c.event));
    // event_name is an optional string of its own, empty when the member is missing or not a
    // string, so events of every shape go through the same call.
    EXPECT_EQ(permission_fallback(c.app, facts_of(measure_event(c.event)).event_name), c.want);
  }
}

// The seven relayed variables, and two that are never relayed.
const char* const ALL_VARIABLES[] = {
    "TERM_PROGRAM",    "__CFBundleIdentifier", "CLAUDE_CODE_HOST_SESSION_ID",
    "CODEX_THREAD_ID", "CURSOR_PROJECT_DIR",   "CLAUDE_CONFIG_DIR",
    "CODEX_HOME",      "CURSOR_VERSION",       "HOME_NOT_RELAYED",
};

// The result is compared as an ordered list, so the order of the names is tested along with the
// selection and the values.
TEST(RelayEnvironment, SetUtf8VariablesOrderedByName) {
  using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;
  using Want = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* what;
    Env env;
    Want want;
  };
  // In the last case C3 A9 is a complete two-byte UTF-8 character and is kept, while C3 28 is not,
  // since 28 is no continuation byte. The variable holding it is dropped whole, not repaired.
  const Case cases[] = {
      {"none set", {}, {}},
      {"all seven, in byte order of the names (the underscore after capitals)",
       {{"TERM_PROGRAM", "iTerm.app"},
        {"__CFBundleIdentifier", "com.example.term"},
        {"CLAUDE_CODE_HOST_SESSION_ID", "s-1"},
        {"CODEX_THREAD_ID", "t-2"},
        {"CURSOR_PROJECT_DIR", "/p"},
        {"CLAUDE_CONFIG_DIR", "/c"},
        {"CODEX_HOME", "/h"},
        {"CURSOR_VERSION", "1.0"},
        {"HOME_NOT_RELAYED", "x"}},
       {{"CLAUDE_CODE_HOST_SESSION_ID", "s-1"},
        {"CLAUDE_CONFIG_DIR", "/c"},
        {"CODEX_HOME", "/h"},
        {"CODEX_THREAD_ID", "t-2"},
        {"CURSOR_PROJECT_DIR", "/p"},
        {"TERM_PROGRAM", "iTerm.app"},
        {"__CFBundleIdentifier", "com.example.term"}}},
      {"empty values are kept, non-UTF-8 ones left out",
       {{"TERM_PROGRAM", ""}, {"CODEX_HOME", "/caf\xc3\xa9"}, {"CODEX_THREAD_ID", "\xc3\x28"}},
       {{"CODEX_HOME", "/caf\xc3\xa9"}, {"TERM_PROGRAM", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The guards are held until the end of the round, so they are still alive when
    // environment_map() reads the environment. Holding pointers lets the vector grow without
    // moving a guard.
    std::vector<std::unique_ptr<ScopedEnv>> scoped;
    // Every variable gets a guard, including those the case does not list, which are given no
    // value. Otherwise a TERM_PROGRAM from the terminal running the tests could show up in "none
    // set".
    for (const char* name : ALL_VARIABLES) {
      std::optional<std::string> value;
      for (const auto& [n, v] : c.env) {
        if (n == name) value = v;
      }
      scoped.push_back(std::make_unique<ScopedEnv>(name, value));
    }
    const velmar_protocol::EnvMap env = environment_map();
    EXPECT_EQ(Want(env.begin(), env.end()), c.want);
  }
}

}  // namespace
}  // namespace relay
