// Tests for building control requests from the command line after `ctl`.
#include "control.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "velmar_protocol/json.h"
#include "velmar_protocol/messages.h"

namespace control {
namespace {

using Args = std::vector<std::string>;

// Renders a command line for failure messages. The brackets make empty arguments and stray spaces
// visible: {"send", "k", ""} becomes `ctl [send] [k] []`.
std::string describe(const Args& args) {
  std::string out = "ctl";
  for (const std::string& a : args) out += " [" + a + "]";
  return out;
}

TEST(ControlUsage, IsTheFixedLine) {
  // strlen leaves out the terminating NUL, so 124 counts the visible characters; any rewording of
  // USAGE that changes its length must change this number too.
  EXPECT_EQ(std::strlen(USAGE), 124u);
  EXPECT_EQ(std::strchr(USAGE, '\n'), nullptr);
}

// Compares whole encoded lines, so key order, spacing, number format and escaping are all pinned,
// not just the meaning of the JSON.
TEST(ControlRequest, EncodesEachSubCommand) {
  struct Case {
    Args args;
    // Held without the newline that ends it; the comparison below adds that.
    std::string line;  // the request as it goes on the wire
  };
  // 127 nested arrays are the deepest answer shown to be accepted; the refusal test below uses 128
  // and expects the recursion limit.
  const std::string nested_127 = std::string(127, '[') + std::string(127, ']');
  const Case cases[] = {
      {{"snapshot"}, R"({"v":1,"ctl":"snapshot","args":{}})"},
      {{"hand-back", "p-1"}, R"({"v":1,"ctl":"handBack","args":{"promptId":"p-1"}})"},
      {{"stop", "k"}, R"({"v":1,"ctl":"stop","args":{"key":"k"}})"},
      // Identifiers are passed on as they are, the empty one included.
      {{"stop", ""}, R"({"v":1,"ctl":"stop","args":{"key":""}})"},
      {{"hand-back", "a \"b\"\t"}, R"({"v":1,"ctl":"handBack","args":{"promptId":"a \"b\"\t"}})"},

      // The answer is a JSON value written anew: promptId first, then answer.
      {{"answer", "p", R"({ "b" : [1, 2.50, 1e2], "a" : "\u00e9\/" })"},
       R"({"v":1,"ctl":"answer","args":{"promptId":"p","answer":{"b":[1,2.5,100.0],"a":"é/"}}})"},
      {{"answer", "p", R"("yes")"},
       R"({"v":1,"ctl":"answer","args":{"promptId":"p","answer":"yes"}})"},
      {{"answer", "", " \t\r\ntrue\n"},
       R"({"v":1,"ctl":"answer","args":{"promptId":"","answer":true}})"},
      {{"answer", "p", "null"}, R"({"v":1,"ctl":"answer","args":{"promptId":"p","answer":null}})"},
      {{"answer", "p", "-7"}, R"({"v":1,"ctl":"answer","args":{"promptId":"p","answer":-7}})"},
      {{"answer", "p", R"({"x":1,"x":2,"y":3})"},
       R"({"v":1,"ctl":"answer","args":{"promptId":"p","answer":{"x":2,"y":3}}})"},
      {{"answer", "p", nested_127},
       R"({"v":1,"ctl":"answer","args":{"promptId":"p","answer":)" + nested_127 + "}}"},

      // send joins its words with one space each, exactly as given.
      {{"send", "k", "hello"}, R"({"v":1,"ctl":"send","args":{"key":"k","text":"hello"}})"},
      {{"send", "k", "a", "b", "c"}, R"({"v":1,"ctl":"send","args":{"key":"k","text":"a b c"}})"},
      {{"send", "k", ""}, R"({"v":1,"ctl":"send","args":{"key":"k","text":""}})"},
      {{"send", "k", "", "x"}, R"({"v":1,"ctl":"send","args":{"key":"k","text":" x"}})"},
      {{"send", "k", "x", ""}, R"({"v":1,"ctl":"send","args":{"key":"k","text":"x "}})"},
      {{"send", "k", "", ""}, R"({"v":1,"ctl":"send","args":{"key":"k","text":" "}})"},
      {{"send", "k", "a  b", "c"}, R"({"v":1,"ctl":"send","args":{"key":"k","text":"a  b c"}})"},
      {{"send", "k", " lead", "trail "},
       R"({"v":1,"ctl":"send","args":{"key":"k","text":" lead trail "}})"},
      {{"send", "", "say \"hi\"\n", "\x01"},
       R"({"v":1,"ctl":"send","args":{"key":"","text":"say \"hi\"\n \u0001"}})"},
      // Operands that look like sub-commands or options are only text.
      {{"send", "stop", "snapshot", "--help"},
       R"({"v":1,"ctl":"send","args":{"key":"stop","text":"snapshot --help"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(describe(c.args));
    const auto request = control_request(c.args);
    // An assertion rather than an expectation, because the lines after it call value(). It leaves
    // the whole test, so later cases do not run once one is refused.
    ASSERT_TRUE(request.has_value()) << request.error();
    EXPECT_EQ(request.value().v, 1u);
    EXPECT_EQ(velmar_protocol::encode(request.value()), c.line + "\n");
  }
}

// Sub-command names must match exactly, including case and surrounding spaces, and each takes a
// fixed number of operands, except send, which needs a key and at least one word.
TEST(ControlRequest, RefusesEveryOtherCommandLineWithTheUsage) {
  const Args cases[] = {
      {},
      {""},
      {"snapshot", "extra"},
      {"Snapshot"},
      {"SNAPSHOT"},
      {"snap"},
      {" snapshot"},
      {"snapshot "},
      {"ctl", "snapshot"},
      {"hand-back"},
      {"hand-back", "p", "extra"},
      {"handBack", "p"},
      {"handback", "p"},
      {"stop"},
      {"stop", "k", "extra"},
      {"answer"},
      {"answer", "p"},
      {"answer", "p", "1", "2"},
      // The count is checked before the answer is looked at.
      {"answer", "p", "not json", "extra"},
      {"send"},
      {"send", "k"},
      {"--help"},
      {"help"},
  };
  for (const Args& args : cases) {
    SCOPED_TRACE(describe(args));
    const auto request = control_request(args);
    ASSERT_FALSE(request.has_value());
    // The error is the usage text alone, with nothing added about which argument was wrong.
    EXPECT_EQ(request.error(), USAGE);
  }
}

// Each case has the right number of operands, so the refusal comes from parsing the answer and
// carries the parser's message instead of USAGE.
TEST(ControlRequest, RefusesAnAnswerThatIsNotOneJsonText) {
  struct Case {
    std::string answer;
    // Ends at the line number; the rest of the message is covered by the comparison with parse()
    // below.
    std::string prefix;  // the message starts with this
  };
  const Case cases[] = {
      {"yes", "Invalid answer JSON: expected value at line 1"},
      {"", "Invalid answer JSON: EOF while parsing a value at line 1"},
      {"1 2", "Invalid answer JSON: trailing characters at line 1"},
      {R"({"a":1} {"b":2})", "Invalid answer JSON: trailing characters at line 1"},
      {"{\"a\":1}\n\nx", "Invalid answer JSON: trailing characters at line 3"},
      {std::string(128, '[') + std::string(128, ']'),
       "Invalid answer JSON: recursion limit exceeded at line 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    const auto request = control_request({"answer", "p", c.answer});
    ASSERT_FALSE(request.has_value());
    // rfind with position 0 can match only at the start, so the result is 0 when the message
    // begins with the prefix and npos otherwise.
    EXPECT_EQ(request.error().rfind(c.prefix, 0), 0u) << request.error();
    // The reader's own fault text, whole and unchanged.
    const auto parsed = velmar_protocol::parse(c.answer);
    // The same text must also fail when parsed directly, or there would be no error() to compare
    // with.
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(request.error(), "Invalid answer JSON: " + parsed.error().message());
  }
}

}  // namespace
}  // namespace control
