// Tests for the monitor's command line.
#include "options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace monitor {
namespace {

using velmar_protocol::Value;

Options parse_ok(const std::vector<std::string_view>& args) {
  auto parsed = parse_options(args);
  EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error());
  return parsed ? parsed.value() : Options{};
}

TEST(MonitorOptions, DefaultsAnswerWithoutOutputAndAnEmptyControlOutput) {
  const Options options = parse_ok({});
  EXPECT_FALSE(options.socket);
  EXPECT_FALSE(options.full);
  EXPECT_FALSE(options.reply_output);
  EXPECT_FALSE(options.hold);
  EXPECT_EQ(velmar_protocol::to_compact(options.ctl_reply), R"({"output":{}})");
}

TEST(MonitorOptions, ReadsEachOptionInBothSpellings) {
  for (const auto& args : std::vector<std::vector<std::string_view>>{
           {"--socket", "/tmp/m.sock", "--full", "--reply", R"({"a":[1]})", "--hold", "1.25",
            "--ctl-reply", R"({"output":{"error":"x"}})"},
           {"--socket=/tmp/m.sock", "--full", R"(--reply={"a":[1]})", "--hold=1.25",
            R"(--ctl-reply={"output":{"error":"x"}})"},
       }) {
    SCOPED_TRACE(args.front());
    const Options options = parse_ok(args);
    EXPECT_EQ(options.socket, "/tmp/m.sock");
    EXPECT_TRUE(options.full);
    ASSERT_TRUE(options.reply_output);
    EXPECT_EQ(velmar_protocol::to_compact(*options.reply_output), R"({"a":[1]})");
    EXPECT_EQ(options.hold, std::chrono::milliseconds(1250));
    EXPECT_EQ(velmar_protocol::to_compact(options.ctl_reply), R"({"output":{"error":"x"}})");
  }
}

TEST(MonitorOptions, ReplyMayBeAnyJsonValueAndAValueMayStartWithDashes) {
  EXPECT_EQ(parse_ok({"--reply", "\"--full\""}).reply_output, Value("--full"));
  EXPECT_EQ(parse_ok({"--reply", "null"}).reply_output, Value());
  EXPECT_EQ(parse_ok({"--hold", "0"}).hold, std::chrono::milliseconds(0));
}

TEST(MonitorOptions, RefusesWhatItCannotUse) {
  struct Case {
    std::vector<std::string_view> args;
    std::string_view error_start;
  };
  const Case cases[] = {
      {{"--sock", "x"}, "unknown option: --sock"},
      {{"extra"}, "unknown option: extra"},
      {{"--socket"}, "--socket needs a value"},
      {{"--socket="}, "--socket needs a non-empty path"},
      {{"--full=yes"}, "--full takes no value"},
      {{"--reply", "allow"}, "--reply: invalid JSON: expected value at line 1"},
      {{"--ctl-reply", "{} {}"}, "--ctl-reply: invalid JSON: trailing characters"},
      {{"--hold", "-1"}, "--hold needs a number of seconds"},
      {{"--hold", "2s"}, "--hold needs a number of seconds"},
      {{"--hold", "nan"}, "--hold needs a number of seconds"},
      {{"--hold", "3601"}, "--hold needs a number of seconds"},
      {{"--hold", ""}, "--hold needs a number of seconds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    auto parsed = parse_options(c.args);
    ASSERT_FALSE(parsed);
    EXPECT_TRUE(parsed.error().starts_with(c.error_start)) << parsed.error();
  }
}

}  // namespace
}  // namespace monitor
