// The built velmar-monitor while big requests are decoded on its worker: the loop still
// answers small hooks and ctl in their usual time, and every big request is answered.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "testing/monitor_process.h"

namespace testing_support {
namespace {

// Under a sanitizer (SANITIZED) the monitor and the hooks run many times slower than the
// time limits the product keeps (a client's 2 s, Cursor's fallback): there the test looks
// for races and a clean exit under the same load, and reports the answers without
// requiring them.

// A request line of about 4 MB: an event with an array of 2 million elements. (The
// benchmark sends 8 MB; a loaded machine sends this size well within the 2 s a client has.)
std::string many_elements_request() {
  std::string line = R"({"v":1,"app":"claude","hook":{"hook_event_name":"Stop","a":[)";
  line.reserve(4'100'000);
  for (int i = 0; i < 2'000'000; ++i) line += i == 0 ? "0" : ",0";
  line += "]}}\n";
  return line;
}

// Sends `line` on a connection of its own and gives back the whole reply.
std::string exchange(const std::string& socket, const std::string& line) {
  const velmar_posix::UniqueFd fd = connect_to(socket);
  // Big requests wait in line for the worker: generous time limits.
  if (!fd.valid() || !write_all(fd.get(), line, seconds(60))) return "";
  return read_to_end(fd.get(), seconds(60));
}

// Big requests in flight, with the text screen and with --json: 30 Cursor hooks at once
// all get the monitor's deny rather than their fallback, ctl answers, and then every big
// request gets its reply too.
TEST(MonitorBigRequests, SmallHooksAndCtlAreAnsweredWhileBigOnesAreDecoded) {
  constexpr int BIG = 8;
  constexpr int CURSOR_HOOKS = 30;
  const std::string big = many_elements_request();
  const std::string cursor_event =
      R"({"hook_event_name":"beforeShellExecution","command":"rm -rf build","cwd":"/p"})";
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "--json" : "text");
    TempDir dir;
    const std::string socket = dir.path() + "/velmar.sock";
    std::vector<std::string> args = {"--socket", socket, "--reply", R"({"permission":"deny"})"};
    if (json) args.emplace_back("--json");
    MonitorProcess monitor(args, {.separate_errors = true});
    ASSERT_TRUE(monitor.wait_for("listening on")) << monitor.errors();

    std::vector<std::string> big_replies(BIG);
    std::vector<std::thread> senders;
    for (int i = 0; i < BIG; ++i) {
      senders.emplace_back([&, i] { big_replies[i] = exchange(socket, big); });
    }
    std::this_thread::sleep_for(milliseconds(300));  // the big requests are on their way
    std::vector<RunResult> hooks(CURSOR_HOOKS);
    std::vector<std::thread> runners;
    for (int i = 0; i < CURSOR_HOOKS; ++i) {
      runners.emplace_back([&, i] {
        hooks[i] = run_hook(socket, {"cursor", "beforeShellExecution"}, cursor_event);
      });
    }
    const RunResult ctl = run_hook(socket, {"ctl", "snapshot"});
    for (std::thread& t : runners) t.join();
    for (std::thread& t : senders) t.join();

    int denied = 0;
    for (const RunResult& hook : hooks) denied += hook.out == "{\"permission\":\"deny\"}\n";
    int answered = 0;
    for (const std::string& reply : big_replies) {
      answered += reply == "{\"output\":{\"permission\":\"deny\"}}\n";
    }
    std::printf(
        "measured: %d of %d Cursor hooks got the deny, %d of %d big requests answered, "
        "ctl %lld ms\n",
        denied, CURSOR_HOOKS, answered, BIG, static_cast<long long>(ctl.elapsed.count()));
    if (!SANITIZED) {
      EXPECT_EQ(ctl.exit_status, 0) << ctl.out;
      for (int i = 0; i < CURSOR_HOOKS; ++i) {
        EXPECT_EQ(hooks[i].out, "{\"permission\":\"deny\"}\n")
            << "hook " << i << " took " << hooks[i].elapsed.count() << " ms";
      }
      EXPECT_EQ(answered, BIG);
    }
    EXPECT_EQ(monitor.stop(SIGTERM, seconds(30)), 0) << monitor.errors().substr(0, 4000);
  }
}

}  // namespace
}  // namespace testing_support
