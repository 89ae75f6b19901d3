// Tests for the line --json prints for each request.
#include "record.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/json_text.h"

namespace monitor {
namespace {

using testing_support::json;

TEST(MonitorRecord, OneLineWithTheRequestAsItCame) {
  Record record;
  record.number = 7;
  record.time = "2026-08-14T09:21:07.123Z";
  record.kind = RequestKind::kRelay;
  record.agent = "claude";
  // The quote inside the name must come out escaped, which shows that names pass through
  // write_string.
  record.event = "Pre\"Tool";
  // The space, the repeated member and 2.50 must all reach the line unchanged, showing that the
  // request is copied, not parsed and written anew.
  record.request = R"({"v":1, "hook":{"a":1,"a":2.50}})";
  record.held = true;
  record.reply = json(R"({"output":{"decision":"deny"}})");
  record.decision = "deny";
  EXPECT_EQ(
      json_line(record),
      R"({"time":"2026-08-14T09:21:07.123Z","number":7,"kind":"relay","agent":"claude",)"
      R"("event":"Pre\"Tool","request":{"v":1, "hook":{"a":1,"a":2.50}},"held":true,)"
      R"("reply":{"output":{"decision":"deny"}},"decision":"deny","note":null,"dropped":null,)"
      R"("fired":null})"
      "\n");

  // Most fields keep their defaults here: an unset time prints as "", while the unset agent, reply
  // and decision print as null.
  Record control;
  control.kind = RequestKind::kControl;
  control.request = "[]";
  control.note = "the client hung up";
  const std::string line = json_line(control);
  EXPECT_EQ(line,
            R"({"time":"","number":0,"kind":"control","agent":null,"event":null,"request":[],)"
            R"("held":false,"reply":null,"decision":null,"note":"the client hung up",)"
            R"("dropped":null,"fired":null})"
            "\n");
  EXPECT_TRUE(velmar_protocol::parse(line));
}

TEST(MonitorRecord, TimeIsUtcToTheMillisecond) {
  using std::chrono::milliseconds;
  const std::chrono::system_clock::time_point epoch{};
  EXPECT_EQ(utc_time(epoch), "1970-01-01T00:00:00.000Z");
  // 1'786'700'000 whole seconds give the date and 09:33:20; the remaining 123 ms become the
  // fraction.
  EXPECT_EQ(utc_time(epoch + milliseconds(1'786'700'000'123)), "2026-08-14T09:33:20.123Z");
  // One millisecond short of a minute must stay in second 59, not round up.
  EXPECT_EQ(utc_time(epoch + milliseconds(59'999)), "1970-01-01T00:00:59.999Z");
}

}  // namespace
}  // namespace monitor
