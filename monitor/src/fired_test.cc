// What fired: the table of events that arrived and of wired events that never did,
// through the built velmar-monitor with a home wired by the built velmar-wire.
#include "fired.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "testing/monitor_process.h"
#include "velmar_protocol/json.h"

namespace testing_support {
namespace {

using velmar_protocol::Value;

// Runs the built programs against temporary directories and sockets, and checks parse_wiring()
// directly. The first test wires a home with velmar-wire, sends events through the hook, and looks
// at the table twice: in a live snapshot and in what the monitor prints when it stops. The second
// copies the monitor to a directory of its own, where it finds no velmar-wire. Since the monitor
// reads the wiring in the background, a snapshot has to be repeated until the report is in.
const std::string WIRE = std::string(VELMAR_BINARY_DIR) + "/velmar-wire";

// The snapshot's table, once velmar-wire has reported (or after 10 s).
Value fired_in_snapshot(const std::string& socket) {
  Value fired;
  for (int i = 0; i < 100; ++i) {
    auto parsed = velmar_protocol::parse(run_hook(socket, {"ctl", "snapshot"}).out);
    if (parsed && parsed.value().find("fired") != nullptr) fired = *parsed.value().find("fired");
    // Stops only at "read", since another value may just mean that velmar-wire has not reported
    // yet. After 100 tries the last table seen is returned, so the caller can show the reason it
    // holds.
    if (fired.find("wiring") != nullptr && *fired.find("wiring") == Value("read")) break;
    std::this_thread::sleep_for(milliseconds(100));
  }
  return fired;
}

// Runs once per output form, with a new monitor and so an empty table, but with the same wired
// home.
TEST(WhatFired, CountsWhatArrivedAndListsWiredEventsThatNeverDid) {
  TempDir dir;
  const std::string home = dir.path() + "/home";
  RunOptions install;
  install.args = {"install", "claude"};
  install.env = {{"HOME", home}};
  ASSERT_EQ(run_binary(WIRE, install).exit_status, 0);

  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "--json" : "text");
    const std::string socket = dir.path() + "/velmar.sock";
    std::vector<std::string> args = {"--socket", socket};
    if (json) args.emplace_back("--json");
    // The monitor passes its own environment on to velmar-wire, so this HOME makes the report
    // describe the home wired above.
    MonitorProcess monitor(args, {.separate_errors = true, .env = {"HOME=" + home}});
    // Events sent before the socket listens would not be counted.
    ASSERT_TRUE(monitor.wait_for("listening on")) << monitor.errors();
    for (const char* event : {"Stop", "PreToolUse", "Stop"}) {
      EXPECT_EQ(run_hook(socket, {"claude", event}, "{}").exit_status, 0);
    }
    // Only claude was wired, so this checks that an event counts whether or not it is wired.
    EXPECT_EQ(run_hook(socket, {"codex", "Stop"}, "{}").exit_status, 0);

    const Value fired = fired_in_snapshot(socket);
    // Checked before the pointer is used below; ASSERT ends the test here where EXPECT would go
    // on.
    ASSERT_NE(fired.find("wiring"), nullptr);
    ASSERT_EQ(*fired.find("wiring"), Value("read")) << velmar_protocol::to_compact(fired);
    const std::string arrived = velmar_protocol::to_compact(*fired.find("arrived"));
    // The text breaks off before "last", whose value changes from run to run.
    EXPECT_TRUE(contains(arrived, R"({"agent":"claude","event":"PreToolUse","count":1,)"));
    EXPECT_TRUE(contains(arrived, R"({"agent":"claude","event":"Stop","count":2,)"));
    EXPECT_TRUE(contains(arrived, R"({"agent":"codex","event":"Stop","count":1,)"));
    const std::string never = velmar_protocol::to_compact(*fired.find("neverArrived"));
    // Wired by the install but not sent above, so it has to remain in the list.
    EXPECT_TRUE(contains(never, R"({"agent":"claude","event":"SessionStart"})")) << never;
    EXPECT_FALSE(contains(never, R"("event":"Stop")")) << never;
    EXPECT_FALSE(contains(never, R"("event":"PreToolUse")")) << never;

    // The closing table is written as the monitor ends, so the output is examined only after this.
    EXPECT_EQ(monitor.stop(), 0);
    if (json) {
      const std::string& out = monitor.output();
      // Starts the search before the final line feed, and so finds the one that ends the line
      // before. For "a\nb\n" it searches back from index 2, finds index 1, and the last line
      // begins at 2.
      const std::size_t last = out.rfind('\n', out.size() - 2);
      auto line = velmar_protocol::parse(out.substr(last + 1));
      ASSERT_TRUE(line) << out;
      EXPECT_EQ(*line.value().find("kind"), Value("fired"));
      EXPECT_TRUE(contains(velmar_protocol::to_compact(*line.value().find("fired")),
                           R"({"agent":"claude","event":"Stop","count":2,)"));
    } else {
      const std::string& out = monitor.output();
      EXPECT_TRUE(contains(out, "what fired since ")) << out;
      // The event column is as wide as PreToolUse, 10 bytes. Stop gets 6 spaces of padding, 2
      // between columns and 4 before the right-aligned count, 12 in all.
      EXPECT_TRUE(contains(out, "  claude  Stop            2  ")) << out;
      EXPECT_TRUE(contains(out, "wired but never arrived while the monitor ran:\n")) << out;
      EXPECT_TRUE(contains(out, "\n  claude SessionStart\n")) << out;
    }
  }
}

// Without velmar-wire beside it, the monitor says that the wired events are unknown.
TEST(WhatFired, WithoutVelmarWireTheWiredEventsAreUnknown) {
  TempDir dir;
  const std::string copy = dir.path() + "/velmar-monitor";
  RunOptions cp;
  cp.args = {MONITOR, copy};
  ASSERT_EQ(run_binary("/bin/cp", cp).exit_status, 0);
  const std::string socket = dir.path() + "/velmar.sock";
  // In the script $0 is the copied monitor and $1 the hook. It waits for the socket to exist
  // before sending, pauses so that the event can arrive, then ends the monitor and waits for its
  // closing table.
  RunOptions run = run_options(socket,
                               {"-c",
                                "\"$0\" --socket \"$VELMAR_SOCKET\" & "
                                "while [ ! -S \"$VELMAR_SOCKET\" ]; do sleep 0.05; done; "
                                "echo '{}' | \"$1\" claude Stop; sleep 0.3; "
                                "kill -TERM $!; wait",
                                copy, HOOK},
                               "");
  const RunResult result = run_binary("/bin/sh", run);
  EXPECT_EQ(result.exit_status, 0);
  // The event column has its least width of 5 here, so 1 + 2 + 4 = 7 spaces stand before the
  // count.
  EXPECT_TRUE(contains(result.out, "  claude  Stop       1  ")) << result.out;
  EXPECT_TRUE(contains(result.out,
                       "wired events that never arrived: unknown (no velmar-wire "
                       "beside velmar-monitor)\n"))
      << result.out;
}

// The repeated Stop must appear once, at its first place, and an agent with an empty list adds no
// event.
TEST(WhatFired, ReadsTheWiringVelmarWireReports) {
  const monitor::Wiring wiring = monitor::parse_wiring(
      R"({"agent":"claude","wired":[{"event":"Stop"},{"event":"PreToolUse"},{"event":"Stop"}]})"
      "\n"
      R"({"agent":"codex","wired":[]})"
      "\n");
  EXPECT_TRUE(wiring.known);
  EXPECT_EQ(wiring.events, (std::vector<std::pair<std::string, std::string>>{
                               {"claude", "Stop"}, {"claude", "PreToolUse"}}));
  // A line that is not JSON makes the wiring unknown, which differs from a known wiring without
  // events.
  EXPECT_FALSE(monitor::parse_wiring("velmar-wire: unknown option\n").known);
}

}  // namespace
}  // namespace testing_support
