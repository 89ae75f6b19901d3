// Tests for how the monitor shows requests.
#include "display.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/json_text.h"

namespace monitor {
namespace {

using velmar_protocol::Value;

using testing_support::json;

// Checks shorten(), shorten_strings() and fold_members() on values of their own, and
// describe_request(), whose text brings their effects together. Requests are written as JSON text
// and turned into a Value by json(); edited values are compared through to_compact(), so member
// order and the notes left behind are part of what is checked. The tests share no state. The
// expected strings fix exact wording, spacing and byte counts, so a change to the display's text
// has to be made here too.
TEST(MonitorShorten, KeepsShortTextAndCutsLongTextAtACharacterBoundary) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string want;
  };
  const std::string e_acute = "\xC3\xA9";  // two bytes
  const Case cases[] = {
      {std::string(80, 'a'), 80, std::string(80, 'a')},  // exactly at the limit: whole
      {std::string(81, 'a'), 80, std::string(56, 'a') + "…(25 more bytes)"},
      {std::string(20, 'a'), 10, std::string(5, 'a') + "…(15 more bytes)"},
      // The cut at byte 56 would split the sixth two-byte letter: it moves back before it.
      {std::string(55, 'a') + e_acute + std::string(40, 'b'), 80,
       std::string(55, 'a') + "…(42 more bytes)"},
      {"", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(shorten(c.text, c.limit), c.want);
  }
}

// The same 100-byte text serves as a member name, an array element and a member of a nested
// object. The name must stay whole, while both values are cut to 56 bytes, which leaves 100 - 56 =
// 44 for the note. The number and the short string come through unchanged.
TEST(MonitorShorten, ReachesEveryStringValueButNoMemberName) {
  const std::string long_text(100, 'x');
  Value value = json(R"({")" + long_text + R"(":[")" + long_text + R"(",{"k":")" + long_text +
                     R"("},7,"short"]})");
  shorten_strings(value, 80);
  const std::string cut = std::string(56, 'x') + "…(44 more bytes)";
  EXPECT_EQ(velmar_protocol::to_compact(value),
            R"({")" + long_text + R"(":[")" + cut + R"(",{"k":")" + cut + R"("},7,"short"]})");
}

// Compares the whole text, not only its start, so it fixes the order of the sections: summary
// line, ancestry, env, event. The two ancestor lists are paired by index, which puts 812 beside
// zsh and 1 beside launchd.
TEST(MonitorDescribe, RelayShowsAgentEventAncestryEnvironmentAndEvent) {
  const Value request =
      json(R"({"v":1,"app":"claude","ppids":[812,1],"parent_names":["zsh","launchd"],)"
           R"("env":{"CODEX_HOME":"/h/.codex","TERM_PROGRAM":"iTerm.app"},)"
           R"("hook":{"hook_event_name":"PreToolUse","tool_input":{"command":"ls"}}})");
  // Default options mean limits of 80 bytes and 40 members. Nothing in this request reaches them,
  // so the event appears whole.
  EXPECT_EQ(describe_request(request, {}),
            "relay  claude  PreToolUse\n"
            "ancestry (nearest first):\n"
            "  812  zsh\n"
            "  1  launchd\n"
            "env:\n"
            "  CODEX_HOME = \"/h/.codex\"\n"
            "  TERM_PROGRAM = \"iTerm.app\"\n"
            "event:\n"
            "{\n"
            "  \"hook_event_name\": \"PreToolUse\",\n"
            "  \"tool_input\": {\n"
            "    \"command\": \"ls\"\n"
            "  }\n"
            "}\n");
}

// Describes requests that lack parts or hold unusual ones, where a fallback must be printed. With
// ppids [5,6] and a single name, 5 pairs with a and 6 gets a question mark. An empty
// hook_event_name is still a string, so it is shown as an empty literal and not as a missing name.
TEST(MonitorDescribe, SummaryLinesCopeWithOddRequests) {
  struct Case {
    std::string_view request;
    std::string_view want_start;
  };
  const Case cases[] = {
      // No ancestors, no variables, an event that is not an object.
      {R"({"v":1,"app":"codex","ppids":[],"parent_names":[],"env":{},"hook":[1]})",
       "relay  codex  (no event name)\nancestry: (none)\nenv: (none)\nevent:\n[\n  1\n]\n"},
      {R"({"v":1,"app":"copilot","ppids":[],"parent_names":[],"env":{},)"
       R"("hook":{"hookEventName":"PreToolUse"}})",
       "relay  copilot  PreToolUse\n"},
      // Lists of different lengths are shown side by side as far as they go.
      {R"({"v":1,"app":"grok","ppids":[5,6],"parent_names":["a"],"env":{},"hook":{}})",
       "relay  grok  (no event name)\nancestry (nearest first):\n  5  a\n  6  ?\n"},
      // Control characters never reach the terminal raw.
      {"{\"v\":1,\"app\":\"x\\u001b[2J\",\"hook\":{\"hook_event_name\":\"\"}}",
       "relay  \"x\\u001b[2J\"  \"\"\nancestry: (none)\nenv: (none)\n"},
      {R"({"v":2,"app":"claude","hook":{}})",
       "relay  claude  (no event name)\nprotocol version: 2 (this monitor speaks 1)\n"},
      {R"({"v":1,"ctl":"answer","args":{"promptId":"p1","answer":true}})",
       "control  answer\nargs:\n{\n  \"promptId\": \"p1\",\n  \"answer\": true\n}\n"},
      {R"({"v":1,"ctl":"snapshot","args":{}})", "control  snapshot\nargs:\n{}\n"},
      {R"({"hello":1})",
       "unrecognised request (it has neither \"app\" nor \"ctl\"):\n{\n  \"hello\": 1\n}\n"},
      {"[]", "unrecognised request (it has neither \"app\" nor \"ctl\"):\n[]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const std::string got = describe_request(json(c.request), {});
    // A row gives only as much of the start as it is about, hence no comparison of the whole; a
    // failure prints the full text.
    EXPECT_TRUE(got.starts_with(c.want_start)) << got;
  }
}

// The hook appends "hook_event_name" as the last member of an event that has no name.
// Only such a member, and one the agent itself sent last, gets the note.
TEST(MonitorDescribe, MarksAnEventNameTheHookMayHaveAppended) {
  struct Case {
    std::string_view hook;
    // Expected both of event_name_maybe_appended() and of the note in the text, which must agree.
    bool marked;
  };
  const Case cases[] = {
      {R"({"toolName":"bash","hook_event_name":"preToolUse"})", true},
      {R"({"hook_event_name":"preToolUse"})", true},
      // Not last, or beside "hookEventName", or not a string: the agent's own.
      {R"({"hook_event_name":"PreToolUse","tool_name":"Bash"})", false},
      {R"({"hookEventName":"PreToolUse","hook_event_name":"x"})", false},
      {R"({"hook_event_name":null})", false},
      {R"({"tool":"x"})", false},
      {"{}", false},
      {R"(["hook_event_name"])", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hook);
    // The hook text is spliced in as written, so the member order in the row is the order the
    // check sees, and being last is what counts.
    const Value request = json(R"({"v":1,"app":"copilot","hook":)" + std::string(c.hook) + "}");
    EXPECT_EQ(event_name_maybe_appended(*request.find("hook")), c.marked);
    const std::string shown = describe_request(request, {});
    const std::size_t note = shown.find("  <- added by velmar-hook from its event argument");
    EXPECT_EQ(note != std::string::npos, c.marked) << shown;
    // Without the note its position is npos, so the checks of its place make sense only for marked
    // rows. Both marked rows use the name preToolUse, which the next check spells out; a marked
    // row with another name would fail it.
    if (c.marked) {
      // At the end of the member's own line, the last one before the closing brace.
      EXPECT_TRUE(shown.substr(0, note).ends_with(R"("hook_event_name": "preToolUse")")) << shown;
      EXPECT_TRUE(shown.ends_with("unless the agent sent it last\n}\n")) << shown;
    }
  }
}

// Folds at three members. The note is an extra entry after the kept ones, so five elements become
// four: 1, 2, 3 and a note for the 5 - 3 = 2 left out. Three elements are exactly at the limit and
// stay as they are.
TEST(MonitorFold, BigObjectsAndArraysKeepTheirStartAndACount) {
  struct Case {
    std::string value;
    std::string want;
  };
  const Case cases[] = {
      {"[1,2,3]", "[1,2,3]"},
      {"[1,2,3,4,5]", R"j([1,2,3,"(2 more elements)"])j"},
      {R"j({"a":1,"b":2,"c":3,"d":4})j", R"j({"a":1,"b":2,"c":3,"…":"(1 more members)"})j"},
      // Nested ones are folded too, inside kept and inside folded parents.
      {R"j({"x":[1,2,3,4],"y":{"a":1,"b":2,"c":3,"d":4,"e":5}})j",
       R"j({"x":[1,2,3,"(1 more elements)"],"y":{"a":1,"b":2,"c":3,"…":"(2 more members)"}})j"},
      {"[[1,2,3,4],0,0,0]", R"j([[1,2,3,"(1 more elements)"],0,0,"(1 more elements)"])j"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Value value = json(c.value);
    fold_members(value, 3);
    EXPECT_EQ(velmar_protocol::to_compact(value), c.want);
  }
  // In the display, unless --full.
  const Value request = json(R"({"v":1,"app":"claude","hook":{"list":[1,2,3,4,5]}})");
  // Five elements cut to two leave three for the note. Options not named keep their defaults, so
  // full is false here.
  EXPECT_NE(describe_request(request, {.fold_members = 2}).find("\"(3 more elements)\""),
            std::string::npos);
  // With full set, the limit of 2 is ignored and the fifth element is printed. Four spaces are the
  // indent of an element in a list inside the event, and no comma follows because it is the last.
  EXPECT_NE(describe_request(request, {.full = true, .fold_members = 2}).find("    5\n"),
            std::string::npos);
}

// Puts the same 300-byte text in an environment variable and in the event, since the env lines and
// the indented JSON are separate parts of the output and both must obey width and full.
TEST(MonitorDescribe, LongStringsAreShortenedUnlessFull) {
  const std::string long_text(300, 'y');
  const Value request = json(R"({"v":1,"app":"claude","ppids":[],"parent_names":[],)"
                             R"("env":{"TERM_PROGRAM":")" +
                             long_text +
                             R"("},)"
                             R"("hook":{"prompt":")" +
                             long_text + R"("}})");
  // At a limit of 100, 76 bytes are kept and 300 - 76 = 224 are left out.
  const std::string cut = std::string(76, 'y') + "…(224 more bytes)";

  const std::string shortened = describe_request(request, {.full = false, .width = 100});
  EXPECT_EQ(shortened.find(long_text), std::string::npos) << shortened;
  EXPECT_NE(shortened.find("TERM_PROGRAM = \"" + cut + "\"\n"), std::string::npos) << shortened;
  EXPECT_NE(shortened.find("\"prompt\": \"" + cut + "\"\n"), std::string::npos) << shortened;

  // The width stays at 100, so only full can be the reason that the strings come out whole.
  const std::string whole = describe_request(request, {.full = true, .width = 100});
  EXPECT_NE(whole.find("TERM_PROGRAM = \"" + long_text + "\"\n"), std::string::npos);
  EXPECT_NE(whole.find("\"prompt\": \"" + long_text + "\"\n"), std::string::npos);
}

}  // namespace
}  // namespace monitor
