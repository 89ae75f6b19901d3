// Tests for the monitor's command line.
#include "options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace monitor {
namespace {

using velmar_protocol::Value;

// Parses arguments that are expected to be valid. ASSERT_TRUE cannot be used in a function that
// returns a value, so a failure is recorded and default Options let the caller go on.
Options parse_ok(const std::vector<std::string_view>& args) {
  auto parsed = parse_options(args);
  // error() is read only when parsing failed.
  EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error());
  return parsed ? parsed.value() : Options{};
}

TEST(MonitorOptions, DefaultsAnswerNothingAndAnEmptyControlOutput) {
  const Options options = parse_ok({});
  EXPECT_FALSE(options.socket);
  EXPECT_FALSE(options.full);
  EXPECT_FALSE(options.json);
  EXPECT_FALSE(options.reply_output);
  EXPECT_FALSE(options.hold);
  EXPECT_FALSE(options.ask);
  // Written as a literal rather than DEFAULT_ASK_TIMEOUT, so changing the constant makes this test
  // fail.
  EXPECT_EQ(options.ask_timeout, std::chrono::seconds(60));
  EXPECT_TRUE(options.agents.empty() && options.events.empty());
  EXPECT_FALSE(options.ctl_reply);
}

TEST(MonitorOptions, ReadsEachOptionInBothSpellings) {
  // Both lists carry the same options and values, first with the value as the next argument, then
  // joined by '='. One set of expectations therefore covers both.
  for (const auto& args : std::vector<std::vector<std::string_view>>{
           {"--socket", "/tmp/m.sock",   "--full",
            "--reply",  R"({"a":[1]})",  "--hold",
            "1.25",     "--ctl-reply",   R"({"output":{"error":"x"}})",
            "--json",   "--agent",       "cursor",
            "--agent",  "claude",        "--event",
            "stop",     "--ask",         "--ask-timeout",
            "2.5",      "--ask-default", "deny",
            "--color",  "never",         "--version"},
           {"--socket=/tmp/m.sock", "--full", R"(--reply={"a":[1]})", "--hold=1.25",
            R"(--ctl-reply={"output":{"error":"x"}})", "--json", "--agent=cursor", "--agent=claude",
            "--event=stop", "--ask", "--ask-timeout=2.5", "--ask-default=deny", "--color=never",
            "--version"},
       }) {
    // The first argument differs between the lists, "--socket" against "--socket=/tmp/m.sock", so
    // it tells which spelling failed.
    SCOPED_TRACE(args.front());
    const Options options = parse_ok(args);
    EXPECT_EQ(options.socket, "/tmp/m.sock");
    EXPECT_TRUE(options.full);
    // ASSERT rather than EXPECT, because the next line dereferences the optional.
    ASSERT_TRUE(options.reply_output);
    EXPECT_EQ(velmar_protocol::to_compact(*options.reply_output), R"({"a":[1]})");
    EXPECT_EQ(options.hold, std::chrono::milliseconds(1250));
    ASSERT_TRUE(options.ctl_reply);
    EXPECT_EQ(velmar_protocol::to_compact(*options.ctl_reply), R"({"output":{"error":"x"}})");
    EXPECT_TRUE(options.json);
    // Repeated names add up and keep the order in which they were given.
    EXPECT_EQ(options.agents, (std::vector<std::string>{"cursor", "claude"}));
    EXPECT_EQ(options.events, std::vector<std::string>{"stop"});
    EXPECT_TRUE(options.ask);
    EXPECT_EQ(options.ask_timeout, std::chrono::milliseconds(2500));
    EXPECT_TRUE(options.deny_on_timeout);
    EXPECT_EQ(options.color, ColorMode::kNever);
    EXPECT_TRUE(options.version);
  }
}

TEST(MonitorOptions, FiltersPassRelayedEventsByAgentAndEvent) {
  const std::string claude = "claude";
  const std::string stop = "Stop";
  const std::string other = "other";
  // Each bool is the expected result of one shows() call in the loop below. `no_event` is a
  // relayed event without a name, and `control` a request that is not relayed.
  struct Case {
    std::vector<std::string_view> args;
    bool claude_stop, claude_other, other_stop, no_event, control;
  };
  // With only an agent filter, an event without a name still passes; with any event filter it
  // cannot match. The last row shows that two --event options are alternatives. Every row with a
  // filter hides the control request.
  const Case cases[] = {
      {{}, true, true, true, true, true},
      {{"--agent", "claude"}, true, true, false, true, false},
      {{"--event", "Stop"}, true, false, true, false, false},
      {{"--agent", "claude", "--event", "Stop"}, true, false, false, false, false},
      {{"--event", "other", "--event", "Stop"}, true, true, true, false, false},
  };
  for (const Case& c : cases) {
    // back() on an empty vector is undefined, so the row without arguments gets a label of its
    // own.
    SCOPED_TRACE(c.args.empty() ? "none" : c.args.back());
    const Options options = parse_ok(c.args);
    EXPECT_EQ(options.shows(true, &claude, &stop), c.claude_stop);
    EXPECT_EQ(options.shows(true, &claude, &other), c.claude_other);
    // "other" is no agent that --agent would take, but shows() only compares strings, so it can
    // stand for an agent that does not match.
    EXPECT_EQ(options.shows(true, &other, &stop), c.other_stop);
    EXPECT_EQ(options.shows(true, &claude, nullptr), c.no_event);
    // Null names are fine here: for a request that is not relayed, shows() returns before looking
    // at them.
    EXPECT_EQ(options.shows(false, nullptr, nullptr), c.control);
  }
}

TEST(MonitorOptions, ReplyMayBeAnyJsonValueAndAValueMayStartWithDashes) {
  // The inner quotes are part of the argument, so the JSON parser gets a string whose content is
  // --full.
  EXPECT_EQ(parse_ok({"--reply", "\"--full\""}).reply_output, Value("--full"));
  // An empty optional would not equal Value(), so this also proves that null was stored as a
  // reply.
  EXPECT_EQ(parse_ok({"--reply", "null"}).reply_output, Value());
  // Zero is the lower limit and must come back as a hold that is set, not as a missing one.
  EXPECT_EQ(parse_ok({"--hold", "0"}).hold, std::chrono::milliseconds(0));
  // 126 arrays inside one another, exactly the limit. The next test adds one more level and
  // expects a refusal.
  const std::string deepest = std::string(126, '[') + std::string(126, ']');
  EXPECT_TRUE(parse_ok({"--reply", deepest}).reply_output);
}

TEST(MonitorOptions, RefusesWhatItCannotUse) {
  const std::string too_deep = std::string(127, '[') + std::string(127, ']');
  struct Case {
    std::vector<std::string_view> args;
    // Only the start is compared, so a row can leave out the end of a message, such as the
    // rejected value or the parser's position.
    std::string_view error_start;
  };
  // The numbers sit just outside the limits: 0.5 and 581 for 1 to 580, -1 and 3601 for 0 to 3600.
  // "nan" and "2s" cover texts that strtod reads wholly or partly. "Claude" shows that agent names
  // are case-sensitive.
  const Case cases[] = {
      {{"--sock", "x"}, "unknown option: --sock (did you mean --socket?)"},
      {{"--ask-timout=3"}, "unknown option: --ask-timout (did you mean --ask-timeout?)"},
      {{"-V"}, "unknown option: -V"},
      {{"extra"}, "unexpected argument: extra"},
      {{"--socket"}, "--socket needs a value"},
      {{"--socket="}, "--socket needs a non-empty value"},
      {{"--agent", ""}, "--agent needs a non-empty value"},
      {{"--event"}, "--event needs a value"},
      {{"--json=1"}, "--json takes no value"},
      {{"--ask-timeout", "0.5"}, "--ask-timeout needs a number of seconds from 1 to 580"},
      {{"--ask-timeout", "581"}, "--ask-timeout needs a number of seconds from 1 to 580"},
      {{"--full=yes"}, "--full takes no value"},
      {{"--reply", "allow"}, "--reply: invalid JSON: expected value at line 1"},
      {{"--ctl-reply", "{} {}"}, "--ctl-reply: invalid JSON: trailing characters"},
      {{"--hold", "-1"}, "--hold needs a number of seconds from 0 to 3600, not \"-1\""},
      {{"--hold", "2s"}, "--hold needs a number of seconds"},
      {{"--hold", "nan"}, "--hold needs a number of seconds"},
      {{"--hold", "3601"}, "--hold needs a number of seconds"},
      {{"--hold", ""}, "--hold needs a number of seconds"},
      {{"--agent", "Claude"},
       "--agent takes one of claude, codex, cursor, gemini, copilot, opencode, antigravity, "
       "grok, t3, not \"Claude\" (did you mean claude?)"},
      {{"--agent=cluade"}, "--agent takes one of"},
      {{"--ask-default", "allow"}, "--ask-default takes none or deny, not \"allow\""},
      {{"--color", "yes"}, "--color takes auto, always or never, not \"yes\""},
      // The hook reads the frame around the output with its 127 levels.
      {{"--reply", too_deep},
       "--reply nests 127 levels deep; the hook takes 126 at most in an answer's output"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    auto parsed = parse_options(c.args);
    // Stops here if the arguments were accepted, since the lines below read error().
    ASSERT_FALSE(parsed);
    EXPECT_TRUE(parsed.error().starts_with(c.error_start)) << parsed.error();
    // options.h promises an error of one line, so every message is checked for line breaks,
    // including those that carry the JSON parser's text.
    EXPECT_EQ(parsed.error().find('\n'), std::string::npos) << parsed.error();
  }
}

}  // namespace
}  // namespace monitor
