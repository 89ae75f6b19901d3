// End-to-end tests: the built velmar-hook as an agent runs it, against a fake application.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/fake_peer.h"
#include "testing/hook_runs.h"
#include "testing/run_binary.h"
#include "velmar_protocol/json.h"
#include "velmar_protocol/messages.h"

namespace {

using namespace std::chrono_literals;
using testing_support::answer;
using testing_support::expect_clean;
using testing_support::FakePeer;
using testing_support::Received;
using testing_support::run_options;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::set_env;
using testing_support::Step;
using velmar_protocol::Value;

// The build passes in the path of the hook binary. Each test starts it as a separate process, so
// what is checked is what an agent would see: its output, its exit and what reaches the socket.
const std::string BIN = VELMAR_HOOK_BIN;

// Reads an event file in binary mode, so that its bytes reach the hook unchanged. A missing or
// empty file is recorded as a failure under its name, but the expectation is not fatal: the caller
// goes on with an empty string, and later mismatches in that test follow from this first one.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(VELMAR_TESTDATA_DIR) + "/events/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_FALSE(s.str().empty()) << name;
  return s.str();
}

// Builds expected text with the protocol library's own parser and encoder. The cases that spell
// their expected JSON out by hand are therefore the ones that pin the format itself. Text that
// does not parse records a failure and gives an empty string.
std::string compact(std::string_view json) {
  auto parsed = velmar_protocol::parse(json);
  EXPECT_TRUE(parsed) << json;
  return parsed ? velmar_protocol::to_compact(parsed.value()) : std::string();
}

// The compact form of a fixture with "hook_event_name" appended as its last member.
std::string compact_with_name(const std::string& name, std::string_view event_name) {
  // Dropping the last character removes the closing brace, and the new member is added behind a
  // comma. This holds only for a fixture that is an object with at least one member, and for an
  // event name that needs no JSON escaping, since it is pasted in as it is.
  std::string c = compact(fixture(name));
  c.pop_back();
  return c + ",\"hook_event_name\":\"" + std::string(event_name) + "\"}";
}

// Runs the hook once per case and compares the request line it sent byte by byte, which also fixes
// the order of the members and the compact spelling.
TEST(RelayE2e, SendsTheRequestLine) {
  // Listed in the order in which the hook looks the variables up, while the expected env is in
  // byte order of the names, so a hook that kept the lookup order would fail. The underscore sorts
  // after the capital letters, which puts __CFBundleIdentifier last. The empty value must be kept:
  // set but empty is not the same as unset.
  const std::vector<std::pair<std::string, std::optional<std::string>>> all_seven = {
      {"TERM_PROGRAM", "iTerm.app"},
      {"__CFBundleIdentifier", "com.googlecode.iterm2"},
      {"CLAUDE_CODE_HOST_SESSION_ID", ""},
      {"CODEX_THREAD_ID", "019a-thread"},
      {"CURSOR_PROJECT_DIR", "/home/user/project"},
      {"CLAUDE_CONFIG_DIR", "/home/user/.claude"},
      {"CODEX_HOME", "/home/user/.codex \xe2\x9c\x93"},
  };
  // want_env and want_hook are raw JSON text, pasted into the expected line without another pass
  // through the encoder.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string input;
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    std::string want_env;
    std::string want_hook;
  };
  const Case cases[] = {
      {"the empty event, no variables", {"claude"}, "{}", {}, "{}", "{}"},
      {"a realistic event with its own name",
       {"claude", "PreToolUse"},
       fixture("claude-PreToolUse.json"),
       {},
       "{}",
       compact(fixture("claude-PreToolUse.json"))},
      {"a name appended last",
       {"copilot", "preToolUse", "ignored"},
       fixture("copilot-preToolUse.json"),
       {},
       "{}",
       compact_with_name("copilot-preToolUse.json", "preToolUse")},
      {"hookEventName keeps the argument out",
       {"copilot", "PreToolUse"},
       fixture("copilot-vscode-PreToolUse.json"),
       {},
       "{}",
       compact(fixture("copilot-vscode-PreToolUse.json"))},
      {"antigravity's unnamed event",
       {"antigravity", "PreToolUse"},
       fixture("antigravity-PreToolUse.json"),
       {},
       "{}",
       compact_with_name("antigravity-PreToolUse.json", "PreToolUse")},
      {"all seven variables in name order; not UTF-8 left out",
       {"codex", "SessionStart"},
       "{}",
       all_seven,
       R"({"CLAUDE_CODE_HOST_SESSION_ID":"","CLAUDE_CONFIG_DIR":"/home/user/.claude",)"
       R"("CODEX_HOME":"/home/user/.codex ✓","CODEX_THREAD_ID":"019a-thread",)"
       R"("CURSOR_PROJECT_DIR":"/home/user/project","TERM_PROGRAM":"iTerm.app",)"
       R"("__CFBundleIdentifier":"com.googlecode.iterm2"})",
       R"({"hook_event_name":"SessionStart"})"},
      {"a variable that is not UTF-8",
       {"t3"},
       "[]",
       {{"CODEX_HOME", "/h"}, {"TERM_PROGRAM", "\xff"}},
       R"({"CODEX_HOME":"/h"})",
       "[]"},
      {"an array is relayed as it is",
       {"gemini", "BeforeTool"},
       "[1,{\"a\":2}]",
       {},
       "{}",
       "[1,{\"a\":2}]"},
      {"the event is written again, compact",
       {"opencode"},
       " {\"a\" : \"\\u00e9\\/\", \"n\": 1.50,\n \"e\": 1e2, \"d\": 1, \"d\": [ ] }\r\n",
       {},
       "{}",
       R"({"a":"é/","n":1.5,"e":100.0,"d":[]})"},
      {"an event name that is not UTF-8 is not appended", {"codex", "\xff"}, "{}", {}, "{}", "{}"},
      {"repeated names fold to the first position and the last value, then the name",
       {"codex", "Stop"},
       R"({"x":1,"y":{"z":1,"z":[2]},"x":"\u0032","tool_input":"1e2"})",
       {},
       "{}",
       R"({"x":"2","y":{"z":[2]},"tool_input":"1e2","hook_event_name":"Stop"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Declared before the peer, which is given access to it through answer(), so that it is
    // destroyed after the peer. Both are new for each case, so the count of connections belongs to
    // this run alone.
    Received received;
    // A null output lets the hook finish at once and print nothing, which keeps this test to the
    // request alone.
    FakePeer peer(answer(received, {{0ms, "{\"output\":null}\n"}}));
    RunOptions options = run_options(peer.path(), c.args, c.input);
    for (const auto& [name, value] : c.env) set_env(options, name, value);
    const RunResult r = testing_support::run_binary(BIN, options);
    expect_clean(r);
    EXPECT_EQ(r.out, "");
    // Fatal, because without a connection there is no line to examine. A fatal failure leaves the
    // whole test, so the remaining cases do not run either.
    ASSERT_EQ(peer.accepted(), 1);

    // The ancestry depends on who runs the tests: check its shape, then rebuild the
    // whole line with it and compare bytes.
    const std::string line = received.get();
    auto parsed = velmar_protocol::parse(line);
    ASSERT_TRUE(parsed) << line;
    const Value& request = parsed.value();
    ASSERT_TRUE(request.is_object());
    std::vector<std::string> keys;
    // Collected in the order they were sent: the comparison below fails on a member out of place
    // as well as on a missing or additional one.
    for (const velmar_protocol::Member& m : request.as_object()) keys.push_back(m.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"v", "app", "ppids", "parent_names", "env", "hook"}));
    const Value* ppids = request.find("ppids");
    const Value* names = request.find("parent_names");
    // Must be fatal: the lines below dereference both pointers and index the arrays.
    ASSERT_TRUE(ppids && ppids->is_array() && names && names->is_array()) << line;
    // The two lists run in parallel, one name for each process id. The bounds that follow ask for
    // at least the direct parent and at most eight ancestors, however deep the tests themselves
    // are nested.
    ASSERT_EQ(ppids->as_array().size(), names->as_array().size());
    ASSERT_GE(ppids->as_array().size(), 1u);
    ASSERT_LE(ppids->as_array().size(), 8u);
    // The direct parent is this test program.
    EXPECT_EQ(ppids->as_array()[0], Value(static_cast<std::uint64_t>(::getpid())));
    // This is the name the system reports for the test executable, so renaming that program means
    // changing this text too.
    EXPECT_EQ(names->as_array()[0], Value("hook_test"));

    // Only the two ancestry lists are taken from the received line, encoded again. They cannot
    // show a wrong ancestor here, but they do show any spacing or escaping that differs from the
    // compact form. Everything else comes from the case.
    const std::string want = "{\"v\":1,\"app\":" + velmar_protocol::to_compact(Value(c.args[0])) +
                             ",\"ppids\":" + velmar_protocol::to_compact(*ppids) +
                             ",\"parent_names\":" + velmar_protocol::to_compact(*names) +
                             ",\"env\":" + c.want_env + ",\"hook\":" + c.want_hook + "}\n";
    EXPECT_EQ(line, want);
  }
}

// Scripts the application's side of the conversation and checks what the agent would read on
// standard output, and also how long the hook took to get there.
TEST(RelayE2e, PrintsTheOutcome) {
  // The event carries its own name, so the cases that use it with cursor qualify for the fallback
  // without an event argument on the command line.
  const std::string pre_tool_use = R"({"hook_event_name":"preToolUse"})";
  const std::string allow = "{\"permission\":\"allow\"}\n";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string input;
    // Each step is a delay and the bytes to send after it. With no steps the application accepts
    // the connection and never answers.
    std::vector<Step> steps;
    std::string want_out;
    // A lower bound above zero proves that the hook really waited, rather than giving up early
    // with the same output.
    std::chrono::milliseconds at_least = 0ms;
    // Generous: a hook that waited on after a final frame would take 5 s (the fake
    // application's own limit) or more.
    std::chrono::milliseconds at_most = 2500ms;
  };
  // Silence ends the wait after roughly a second, hence the bounds of 800 and 3000 ms. A hold
  // lifts that limit: the reply at 1300 ms still counts. A second hold, a hold of false or a
  // malformed frame is final and amounts to no answer, so cursor gets its allow line and the
  // others get nothing. The unfinished frame is complete JSON but lacks the line feed, and is
  // therefore waited on until the time runs out.
  const Case cases[] = {
      {"a reply's output, compact",
       {"claude", "PreToolUse"},
       fixture("claude-PreToolUse.json"),
       {{0ms,
         "{ \"output\" : {\"hookSpecificOutput\": {\"permissionDecision\": \"allow\", "
         "\"b\": [1, 2.50, null]}} }\r\n"}},
       "{\"hookSpecificOutput\":{\"permissionDecision\":\"allow\",\"b\":[1,2.5,null]}}\n"},
      {"an output that is a string prints as a JSON string",
       {"codex"},
       "{}",
       {{0ms, "{\"output\":\"a\\\"b\\u0001/\"}\n"}},
       "\"a\\\"b\\u0001/\"\n"},
      {"the one-element array form",
       {"codex"},
       "{}",
       {{0ms, "[{\"b\":1,\"a\":2}]\n"}},
       "{\"b\":1,\"a\":2}\n"},
      {"for cursor a reply beats the fallback",
       {"cursor", "preToolUse"},
       fixture("cursor-preToolUse.json"),
       {{0ms, "{\"output\":{\"permission\":\"deny\"}}\n"}},
       "{\"permission\":\"deny\"}\n"},
      {"a reply without output prints nothing", {"claude"}, "{}", {{0ms, "{}\n"}}, ""},
      {"a reply without output prints nothing, even with the fallback",
       {"cursor"},
       pre_tool_use,
       {{0ms, "{\"output\":null}\n"}},
       ""},
      {"hold, then a reply after the first second",
       {"cursor", "beforeShellExecution"},
       fixture("cursor-beforeShellExecution.json"),
       {{0ms, "{\"hold\":true}\n"}, {1300ms, "{\"output\":{\"permission\":\"ask\"}}\n"}},
       "{\"permission\":\"ask\"}\n",
       1300ms,
       3500ms},
      {"hold, then hold", {"claude"}, "{}", {{0ms, "{\"hold\":true}\n{\"hold\":true}\n"}}, ""},
      {"hold, then hold, with the fallback",
       {"cursor"},
       pre_tool_use,
       {{0ms, "{\"hold\":true}\n"}, {50ms, "{\"hold\":true}\n"}},
       allow},
      {"hold false", {"claude"}, "{}", {{0ms, "{\"hold\":false}\n"}}, ""},
      {"hold false, with the fallback",
       {"cursor", "beforeMCPExecution"},
       fixture("cursor-beforeMCPExecution.json"),
       {{0ms, "{\"hold\":false}\n"}},
       allow},
      {"a bad frame", {"claude"}, "{}", {{0ms, "{\"output\":1,\"v\":1}\n"}}, ""},
      {"a bad frame, with the fallback",
       {"cursor"},
       pre_tool_use,
       {{0ms, "{\"output\":[1]\n"}},
       allow},
      {"a frame never finished", {"gemini"}, "{}", {{0ms, "{\"output\":1}"}}, "", 800ms, 3000ms},
      {"never answers", {"claude"}, "{}", {}, "", 800ms, 3000ms},
      {"never answers, with the fallback", {"cursor"}, pre_tool_use, {}, allow, 800ms, 3000ms},
      {"never answers, cursor without the fallback",
       {"cursor", "stop"},
       fixture("cursor-stop.json"),
       {},
       "",
       800ms,
       3000ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Received received;
    FakePeer peer(answer(received, c.steps));
    const RunResult r = testing_support::run_binary(BIN, run_options(peer.path(), c.args, c.input));
    expect_clean(r);
    EXPECT_EQ(r.out, c.want_out);
    // Exactly one: a bad frame or a silent application must not make the hook connect again.
    EXPECT_EQ(peer.accepted(), 1);
    EXPECT_GE(r.elapsed, c.at_least);
    EXPECT_LE(r.elapsed, c.at_most);
  }
}

TEST(RelayE2e, WithoutTheApplicationOnlyTheFallbackIsPrinted) {
  testing_support::TempDir dir;
  // The folder is new and empty, so nothing can be listening at this path.
  const std::string absent = dir.path() + "/velmar.sock";
  const std::string allow = "{\"permission\":\"allow\"}\n";
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string want_out;
  };
  const Case cases[] = {
      {{"cursor", "preToolUse"}, fixture("cursor-preToolUse.json"), allow},
      {{"cursor", "beforeMCPExecution"}, fixture("cursor-beforeMCPExecution.json"), allow},
      {{"cursor", "beforeShellExecution"}, fixture("cursor-beforeShellExecution.json"), allow},
      {{"cursor", "afterFileEdit"}, fixture("cursor-afterFileEdit.json"), ""},
      {{"cursor", "stop"}, fixture("cursor-stop.json"), ""},
      // The fallback reads the event's name only, never the argument or hookEventName.
      {{"cursor", "preToolUse"}, R"({"hookEventName":"preToolUse"})", ""},
      {{"cursor", "preToolUse"}, "{}", allow},
      {{"cursor", "preToolUse"}, R"({"hook_event_name":"PreToolUse"})", ""},
      {{"claude", "PreToolUse"}, fixture("claude-PreToolUse.json"), ""},
      {{"copilot", "preToolUse"}, R"({"hook_event_name":"preToolUse"})", ""},
      // Escaped and repeated names: the name as decoded, its last value.
      {{"cursor", "stop"}, R"({"hook_event_\u006eame":"before\u0053hellExecution"})", allow},
      {{"cursor", "stop"}, R"({"hook_event_name":"preToolUse","hook_event_name":"stop"})", ""},
      {{"cursor", "stop"}, R"({"hook_event_name":"stop","hook_event_name":"preToolUse"})", allow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.input.substr(0, 60));
    const RunResult r = testing_support::run_binary(BIN, run_options(absent, c.args, c.input));
    expect_clean(r);
    EXPECT_EQ(r.out, c.want_out);
    // Only a hang is caught here: how promptly a missing socket ends the exchange is
    // measured in-process (ExchangeConversation), free of process start-up under load.
    EXPECT_LT(r.elapsed, 2500ms);
  }
}

TEST(RelayE2e, AnEventTooLargeEvenTrimmedIsNeverSent) {
  // Over the frame limit by a string that no trim reaches, plain and with repeated names:
  // no connection, and Cursor's fallback as when the application gives no answer.
  const std::string bulk(velmar_protocol::MAX_FRAME_BYTES, 'b');
  for (const std::string& event :
       {R"({"hook_event_name":"preToolUse","prompt":")" + bulk + "\"}",
        R"({"hook_event_name":"preToolUse","prompt":1,"prompt":")" + bulk + "\"}"}) {
    SCOPED_TRACE(event.substr(0, 50));
    Received received;
    FakePeer peer(answer(received, {{0ms, "{\"output\":null}\n"}}));
    const RunResult r =
        testing_support::run_binary(BIN, run_options(peer.path(), {"cursor", "preToolUse"}, event));
    expect_clean(r);
    // The hook settles the fallback before it tries to build the line, so a line that cannot be
    // built still ends in the allow.
    EXPECT_EQ(r.out, "{\"permission\":\"allow\"}\n");
    // The application is listening and would have accepted, so zero means that the hook did not
    // even try.
    EXPECT_EQ(peer.accepted(), 0);
  }
}

TEST(RelayE2e, ForeignEventsAreNeverSent) {
  testing_support::TempDir dir;
  // A copy of a small program of the tests' own, under the given name, runs the hook as
  // its child, so that the hook's parent has that name. Each copy has a folder of its own:
  // on a case-insensitive file system "Grok" and "grok" would be one file.
  int copies = 0;
  // Takes the options by value because it rewrites them: the copied program is what gets started,
  // and its arguments are the hook's path followed by the hook's own arguments. The folder has to
  // exist before the copy, and the copy keeps the permission bits, so it can be executed.
  auto via_parent_named = [&](const std::string& name, RunOptions options) {
    const std::filesystem::path folder = dir.path() + "/" + std::to_string(++copies);
    std::filesystem::create_directory(folder);
    const std::filesystem::path parent = folder / name;
    std::filesystem::copy_file(VELMAR_RUN_AS_PARENT_BIN, parent);
    std::vector<std::string> args = {BIN};
    args.insert(args.end(), options.args.begin(), options.args.end());
    options.args = std::move(args);
    return testing_support::run_binary(parent.string(), options);
  };
  struct Case {
    const char* what;
    std::optional<std::string> parent;  // the name of the hook's parent; nothing: this test
    std::vector<std::string> args;
    std::string input;
    std::vector<std::pair<std::string, std::string>> env;
    bool sent;
  };
  const Case cases[] = {
      {"parent grok",
       "grok",
       {"claude", "PreToolUse"},
       fixture("claude-PreToolUse.json"),
       {},
       false},
      {"parent cursor-agent", "cursor-agent", {"claude", "PreToolUse"}, "{}", {}, false},
      {"a parent whose name only looks alike", "Grok", {"claude", "PreToolUse"}, "{}", {}, true},
      {"another agent under grok",
       "grok",
       {"grok", "PreToolUse"},
       fixture("claude-PreToolUse.json"),
       {},
       true},
      {"cursor's payload",
       std::nullopt,
       {"claude", "PreToolUse"},
       fixture("claude-foreign-cursor-preToolUse.json"),
       {},
       false},
      {"grok's payload",
       std::nullopt,
       {"claude", "PreToolUse"},
       fixture("claude-foreign-grok-PreToolUse.json"),
       {},
       false},
      {"CURSOR_VERSION set, even empty",
       std::nullopt,
       {"claude"},
       "{}",
       {{"CURSOR_VERSION", ""}},
       false},
      {"GROK_SESSION_ID set", std::nullopt, {"claude"}, "{}", {{"GROK_SESSION_ID", "s"}}, false},
      {"a payload key beside repeated names",
       std::nullopt,
       {"claude"},
       R"({"a":1,"a":2,"workspaceRoot":"/w"})",
       {},
       false},
      {"a payload key under an escaped name",
       std::nullopt,
       {"claude"},
       R"({"cursor\u005fversion":"3"})",
       {},
       false},
      {"the same for cursor itself",
       std::nullopt,
       {"cursor", "preToolUse"},
       fixture("cursor-preToolUse.json"),
       {{"CURSOR_VERSION", "3.2.11"}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Received received;
    FakePeer peer(answer(received, {{0ms, "{\"output\":{\"ok\":true}}\n"}}));
    RunOptions options = run_options(peer.path(), c.args, c.input);
    for (const auto& [name, value] : c.env) set_env(options, name, value);
    const RunResult r =
        c.parent ? via_parent_named(*c.parent, options) : testing_support::run_binary(BIN, options);
    expect_clean(r);
    EXPECT_EQ(peer.accepted(), c.sent ? 1 : 0);
    // The application always offers an output here, so an empty result shows that a foreign event
    // ends the run without any answer being fetched.
    EXPECT_EQ(r.out, c.sent ? "{\"ok\":true}\n" : "");
  }
}

TEST(RelayE2e, InputThatIsNotOneJsonValueEndsTheRun) {
  struct Case {
    const char* what;
    std::string input;
    // A byte in it proves it can never be one JSON text: the run ends without waiting for
    // the end of the input, which here never comes.
    bool hopeless;
  };
  // An input counts as hopeless when no further bytes could repair it, such as the x after a
  // finished object. The object that is cut short could still be completed, so it can only be
  // refused once the input ends.
  const Case cases[] = {
      {"empty", "", false},
      {"whitespace only", " \n", false},
      {"trailing garbage", R"({"hook_event_name":"preToolUse"} x)", true},
      {"two values", "{}\n{}", true},
      {"a byte-order mark", "\xEF\xBB\xBF{}", true},
      {"a string that is not UTF-8", "{\"a\":\"\xff\"}", false},
      {"nested 128 deep", std::string(128, '[') + std::string(128, ']'), true},
      {"cut short", R"({"hook_event_name":"preToolUse")", false},
      {"NUL bytes", std::string(64, '\0'), true},
      {"a control character in a string", "{\"hook_event_name\":\"pre\tToolUse\"}", true},
      {"members without a comma", R"({"hook_event_name":"preToolUse" "a":1})", true},
  };
  for (const Case& c : cases) {
    // Each input is tried with its end closed, and the hopeless ones a second time with the pipe
    // left open.
    for (const bool left_open : {false, true}) {
      if (left_open && !c.hopeless) continue;
      SCOPED_TRACE(std::string(c.what) + (left_open ? ", input left open" : ""));
      Received received;
      FakePeer peer(answer(received, {{0ms, "{\"output\":1}\n"}}));
      // Even with the fallback possible nothing is printed: there is no event to speak of.
      RunOptions options = run_options(peer.path(), {"cursor", "preToolUse"}, c.input);
      options.close_stdin = !left_open;
      options.timeout = 10s;
      const RunResult r = testing_support::run_binary(BIN, options);
      expect_clean(r);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(peer.accepted(), 0);
      if (left_open) {
        EXPECT_LT(r.elapsed, 3000ms) << "the input stays open for 10 s";
      }
    }
  }
  // These never reach an end of file: a hook that read to the end before judging the input would
  // run into the timeout. The first NUL from /dev/zero already rules out JSON, and random bytes do
  // so very soon.
  for (const char* device : {"/dev/zero", "/dev/urandom"}) {
    SCOPED_TRACE(std::string("endless input from ") + device);
    Received received;
    FakePeer peer(answer(received, {{0ms, "{\"output\":1}\n"}}));
    RunOptions options = run_options(peer.path(), {"cursor", "preToolUse"}, "");
    options.stdin_path = device;
    options.timeout = 10s;
    const RunResult r = testing_support::run_binary(BIN, options);
    expect_clean(r);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(peer.accepted(), 0);
    EXPECT_LT(r.elapsed, 3000ms);
  }
  {
    // The other side of the depth limit: 127 levels pass while the 128 above are refused. Codex
    // has no fallback, so the printed 1 can only be the application's reply.
    SCOPED_TRACE("nested 127 deep is relayed");
    Received received;
    FakePeer peer(answer(received, {{0ms, "{\"output\":1}\n"}}));
    const RunResult r = testing_support::run_binary(
        BIN, run_options(peer.path(), {"codex"}, std::string(127, '[') + std::string(127, ']')));
    expect_clean(r);
    EXPECT_EQ(r.out, "1\n");
  }
}

TEST(RelayE2e, OtherCommandLinesEndAtOnceWithoutReadingInput) {
  // Agent names are compared exactly, so another case or an added character is enough to be
  // refused. The last three are not UTF-8: \xff never occurs in it, and \xc3 needs a continuation
  // byte, which \x28, an opening parenthesis, is not.
  const std::vector<std::vector<std::string>> command_lines = {
      {},       {""},           {"Claude"},         {"claude2"}, {"CURSOR", "preToolUse"},
      {"\xff"}, {"claude\xff"}, {"c\xc3\x28laude"},
  };
  for (const auto& args : command_lines) {
    // The first command line has no arguments at all, so there is no args[0] to name it by.
    SCOPED_TRACE(args.empty() ? "(none)" : args[0]);
    Received received;
    FakePeer peer(answer(received, {{0ms, "{\"output\":1}\n"}}));
    RunOptions options = run_options(peer.path(), args, "");
    options.stdin_unreadable = true;  // a run that read standard input would never end
    options.timeout = 5s;
    const RunResult r = testing_support::run_binary(BIN, options);
    expect_clean(r);
    EXPECT_EQ(r.out, "");
    EXPECT_LT(r.elapsed, 3000ms);
    EXPECT_EQ(peer.accepted(), 0);
  }
}

// An agent may keep the pipe open after writing its event. The hook has to see from the JSON
// itself that the event is complete, since waiting for end of file would hold the agent up.
TEST(RelayE2e, StandardInputLeftOpenAfterTheEvent) {
  struct Case {
    const char* what;
    bool application;
    std::string want_out;
  };
  const Case cases[] = {
      {"the reply comes promptly", true, "{\"ok\":1}\n"},
      {"without the application, the fallback comes promptly", false,
       "{\"permission\":\"allow\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Received received;
    FakePeer peer(answer(received, {{0ms, "{\"output\":{\"ok\":1}}\n"}}));
    testing_support::TempDir dir;
    // The application listens in both cases; the second run is merely pointed at a path where no
    // socket exists.
    RunOptions options = run_options(c.application ? peer.path() : dir.path() + "/none.sock",
                                     {"cursor", "preToolUse"}, fixture("cursor-preToolUse.json"));
    options.close_stdin = false;
    options.timeout = 10s;
    const RunResult r = testing_support::run_binary(BIN, options);
    expect_clean(r);
    EXPECT_EQ(r.out, c.want_out);
    EXPECT_LT(r.elapsed, 3000ms) << "the pipe stays open for 10 s";
  }
}

TEST(RelayE2e, ClosedStandardOutputIsNoFailure) {
  Received received;
  // The reply must carry an output, because with none the hook would not write at all and the
  // closed stream would go untested.
  FakePeer peer(answer(received, {{0ms, "{\"output\":{\"ok\":1}}\n"}}));
  RunOptions options = run_options(peer.path(), {"claude"}, "{}");
  options.stdout_closed = true;
  const RunResult r = testing_support::run_binary(BIN, options);
  expect_clean(r);  // no SIGPIPE: the write fails quietly
  // The exchange took place in full, so the failed write came after the answer. The hook drops the
  // result of that write and still ends with status 0.
  EXPECT_EQ(peer.accepted(), 1);
}

}  // namespace
