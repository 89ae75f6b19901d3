// velmar-wire run as a program on a temporary home folder, over a table of starting files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "testing/fake_peer.h"
#include "testing/run_binary.h"
#include "velmar_protocol/json.h"

namespace wire {
namespace {

using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::TempDir;
using velmar_protocol::Value;

std::optional<std::string> read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_text(const std::string& path, const std::string& text) {
  const std::string folder = path.substr(0, path.rfind('/'));
  std::string made;
  for (std::size_t at = 1; at != std::string::npos;) {
    at = folder.find('/', at + 1);
    made = folder.substr(0, at);
    ::mkdir(made.c_str(), 0755);
  }
  std::ofstream(path, std::ios::binary) << text;
}

Value json(const std::string& text) {
  auto parsed = velmar_protocol::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? parsed.value() : Value();
}

// A home folder of its own, and velmar-wire run in it.
class Home {
 public:
  const std::string& path() const { return dir_.path(); }
  std::string file(const std::string& name) const { return dir_.path() + "/" + name; }

  RunResult wire(std::vector<std::string> args) const {
    RunOptions options;
    options.args = std::move(args);
    options.env = {{"HOME", dir_.path()}, {"VELMAR_SOCKET", dir_.path() + "/nobody.sock"}};
    return testing_support::run_binary(VELMAR_WIRE_BIN, options);
  }
  RunResult install(const std::string& agent) const {
    return wire({"install", "--hook", VELMAR_HOOK_BIN, agent});
  }

 private:
  TempDir dir_;
};

std::string wired(const std::string& agent) {
  RunOptions options;
  options.args = {"print", agent, "--hook", VELMAR_HOOK_BIN};
  return testing_support::run_binary(VELMAR_WIRE_BIN, options).out;
}

constexpr const char* CLAUDE = ".claude/settings.json";

// The number of velmar-hook handlers under one event of Claude Code's settings.
int ours_under(const Value& settings, const std::string& event) {
  const Value* list = settings.pointer("/hooks/" + event);
  int count = 0;
  if (list == nullptr) return 0;
  for (const Value& group : list->as_array()) {
    for (const Value& handler : group.find("hooks")->as_array()) {
      const Value* command = handler.find("command");
      if (command != nullptr && command->as_string().find("velmar-hook") != std::string::npos)
        ++count;
    }
  }
  return count;
}

TEST(WireCli, InstallMergesRemoveRestoresOverStartingFiles) {
  struct Case {
    const char* name;
    std::optional<std::string> start;  // nothing: no file
    // The JSON that remove leaves: the start without our entries.
    std::string after_remove;
    const char* check_pointer = nullptr;  // a value install keeps where it was
  };
  const std::string hook = VELMAR_HOOK_BIN;
  const Case cases[] = {
      {"absent", std::nullopt, "{}"},
      {"empty object", "{}", "{}"},
      {"other settings", R"({"model": "opus", "permissions": {"allow": ["Bash:ls"]}, "n": 1.5e3})",
       R"({"model": "opus", "permissions": {"allow": ["Bash:ls"]}, "n": 1.5e3})",
       "/permissions/allow/0"},
      {"other hooks on the same event",
       R"({"hooks": {"PreToolUse": [{"matcher": "Bash", "hooks": [{"type": "command", )"
       R"("command": "/opt/guard"}]}]}, "z": true})",
       R"({"hooks": {"PreToolUse": [{"matcher": "Bash", "hooks": [{"type": "command", )"
       R"("command": "/opt/guard"}]}]}, "z": true})",
       "/hooks/PreToolUse/0/hooks/0/command"},
      {"our entry with an old path and a short time limit",
       R"({"hooks": {"PreToolUse": [{"hooks": [{"type": "command", )"
       R"("command": "/old/velmar-hook claude PreToolUse", "timeout": 30}]}]}})",
       "{}"},
      {"duplicates, one beside another hook",
       R"({"hooks": {"Stop": [{"hooks": [{"type": "command", "command": "/opt/a"}, )"
       R"({"type": "command", "command": "/x/velmar-hook claude Stop"}]}, )"
       R"({"hooks": [{"type": "command", "command": "/x/velmar-hook claude Stop"}]}]}})",
       R"({"hooks": {"Stop": [{"hooks": [{"type": "command", "command": "/opt/a"}]}]}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    const std::string path = home.file(CLAUDE);
    if (c.start) write_text(path, *c.start);

    const RunResult first = home.install("claude");
    ASSERT_EQ(first.exit_status, 0) << first.err;
    const std::optional<std::string> installed = read_text(path);
    ASSERT_TRUE(installed);
    const Value settings = json(*installed);
    // Every event once, with this path; the permission events with the long time limit.
    for (const char* event :
         {"SessionStart", "PreToolUse", "PermissionRequest", "Stop", "SessionEnd"}) {
      EXPECT_EQ(ours_under(settings, event), 1) << event;
    }
    const Value* pre = settings.pointer("/hooks/PreToolUse");
    const Value& ours = pre->as_array().back().find("hooks")->as_array().back();
    EXPECT_EQ(ours.find("command")->as_string(), hook + " claude PreToolUse");
    EXPECT_EQ(*ours.find("timeout"), Value(600));
    if (c.start && c.check_pointer != nullptr) {
      EXPECT_EQ(*settings.pointer(c.check_pointer), *json(*c.start).pointer(c.check_pointer));
      // Other members keep their order, ahead of what is added.
      EXPECT_EQ(settings.as_object().begin()->key, json(*c.start).as_object().begin()->key);
    }

    const RunResult second = home.install("claude");
    EXPECT_EQ(second.exit_status, 0) << second.err;
    EXPECT_EQ(read_text(path), installed) << "a second install changed the file";

    const RunResult removed = home.wire({"remove", "claude"});
    EXPECT_EQ(removed.exit_status, 0) << removed.err;
    EXPECT_EQ(json(read_text(path).value_or("")), json(c.after_remove));
  }
}

TEST(WireCli, RefusesWhatItCannotKeepAndLeavesItByteForByte) {
  struct Case {
    std::string start;
    bool unreadable;  // also refused by remove; else only install finds its place taken
  };
  const Case cases[] = {
      {"{\n  // a comment\n  \"model\": \"opus\"\n}\n", true},
      {R"({"model": "opus",})", true},
      {"[]", true},
      {"\"text\"", true},
      {R"({"hooks": {}, "hooks": {"Stop": []}})", true},
      {R"({"big": 123456789012345678901234567890})", true},
      {R"({"precise": 0.1000000000000000055511151231257827})", true},
      {R"({"hooks": []})", false},
      {R"({"hooks": {"PreToolUse": {"hooks": []}}})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    Home home;
    const std::string path = home.file(CLAUDE);
    write_text(path, c.start);
    const RunResult install = home.install("claude");
    EXPECT_EQ(install.exit_status, 1);
    EXPECT_NE(install.err.find("nothing changed"), std::string::npos) << install.err;
    EXPECT_EQ(install.out, wired("claude")) << "the snippet to add by hand";
    const RunResult remove = home.wire({"remove", "claude"});
    EXPECT_EQ(remove.exit_status, c.unreadable ? 1 : 0) << remove.err;
    EXPECT_NE((remove.err + remove.out).find("nothing changed"), std::string::npos);
    EXPECT_EQ(read_text(path), c.start);
    EXPECT_FALSE(read_text(path + ".velmar-wire.bak"));
  }
}

TEST(WireCli, ReadOnlyFileOrFolderIsReportedAndNothingChanges) {
  for (const bool folder : {false, true}) {
    SCOPED_TRACE(folder ? "read-only folder" : "read-only file");
    Home home;
    const std::string path = home.file(CLAUDE);
    write_text(path, "{\"model\": \"opus\"}\n");
    const std::string target = folder ? home.file(".claude") : path;
    ::chmod(target.c_str(), folder ? 0555 : 0444);
    const RunResult result = home.install("claude");
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_NE(result.err.find("read-only"), std::string::npos) << result.err;
    EXPECT_EQ(read_text(path), "{\"model\": \"opus\"}\n");
    ::chmod(home.file(".claude").c_str(), 0755);
    EXPECT_FALSE(read_text(path + ".velmar-wire.bak"));
  }
}

TEST(WireCli, WritesThroughALinkKeepsModeOwnerAndACopyOfTheOriginal) {
  Home home;
  const std::string target = home.file("dotfiles/claude.json");
  write_text(target, "{\"model\": \"opus\"}");
  ::chmod(target.c_str(), 0640);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(target.c_str(), 1234, 1234), 0);
  }
  ::mkdir(home.file(".claude").c_str(), 0755);
  ASSERT_EQ(::symlink("../dotfiles/claude.json", home.file(CLAUDE).c_str()), 0);

  const RunResult result = home.install("claude");
  ASSERT_EQ(result.exit_status, 0) << result.err;
  struct stat st;
  ASSERT_EQ(::lstat(home.file(CLAUDE).c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced by a file";
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(static_cast<unsigned>(st.st_mode & 07777), 0640u);
  if (root) {
    EXPECT_EQ(st.st_uid, 1234u);
  }
  EXPECT_EQ(ours_under(json(read_text(target).value()), "Stop"), 1);
  EXPECT_EQ(read_text(target + ".velmar-wire.bak"), "{\"model\": \"opus\"}");
  EXPECT_NE(result.out.find("velmar-wire.bak"), std::string::npos) << result.out;

  // The copy is of the original: later changes leave it alone.
  ASSERT_EQ(home.wire({"remove", "claude"}).exit_status, 0);
  EXPECT_EQ(read_text(target + ".velmar-wire.bak"), "{\"model\": \"opus\"}");
  EXPECT_EQ(json(read_text(target).value()), json("{\"model\": \"opus\"}"));
}

TEST(WireCli, DryRunShowsADiffAndWritesNothing) {
  Home home;
  const std::string path = home.file(CLAUDE);
  write_text(path, "{\n  \"model\": \"opus\"\n}\n");
  const RunResult result = home.wire({"install", "--dry-run", "--hook", VELMAR_HOOK_BIN, "claude"});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_NE(result.out.find("--- " + path + "\n+++ " + path + "\n@@ -1,3 +1,"), std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("-  \"model\": \"opus\"\n+  \"model\": \"opus\",\n"), std::string::npos)
      << result.out;
  EXPECT_EQ(read_text(path), "{\n  \"model\": \"opus\"\n}\n");
  EXPECT_FALSE(read_text(path + ".velmar-wire.bak"));
}

TEST(WireCli, FilesOfOurOwnAreCreatedAndDeleted) {
  for (const char* agent_file :
       {"copilot .copilot/hooks/velmar.json", "grok .grok/hooks/velmar.json",
        "opencode .config/opencode/plugins/velmar.js"}) {
    SCOPED_TRACE(agent_file);
    const std::string spec = agent_file;
    const std::string agent = spec.substr(0, spec.find(' '));
    Home home;
    const std::string path = home.file(spec.substr(spec.find(' ') + 1));
    ASSERT_EQ(home.install(agent).exit_status, 0);
    const std::optional<std::string> text = read_text(path);
    ASSERT_TRUE(text);
    if (agent == "opencode") {
      EXPECT_EQ(*text, wired(agent));
    }
    const RunResult status = home.wire({"status", agent});
    EXPECT_EQ(status.exit_status, 0) << status.out;
    ASSERT_EQ(home.wire({"remove", agent}).exit_status, 0);
    EXPECT_FALSE(read_text(path));
    EXPECT_FALSE(read_text(path + ".velmar-wire.bak"));
  }
}

TEST(WireCli, APluginNotOursIsRefused) {
  Home home;
  const std::string path = home.file(".config/opencode/plugins/velmar.js");
  write_text(path, "export const Mine = async () => ({});\n");
  for (const char* command : {"install", "remove"}) {
    const RunResult result = std::string(command) == "install" ? home.install("opencode")
                                                               : home.wire({"remove", "opencode"});
    EXPECT_EQ(result.exit_status, 1) << command;
    EXPECT_EQ(read_text(path), "export const Mine = async () => ({});\n");
  }
}

TEST(WireCli, AntigravityAndT3AreNotWritten) {
  Home home;
  const RunResult antigravity = home.install("antigravity");
  EXPECT_EQ(antigravity.exit_status, 1);
  EXPECT_NE(antigravity.err.find("unverified"), std::string::npos) << antigravity.err;
  EXPECT_EQ(antigravity.out, wired("antigravity"));
  EXPECT_NE(antigravity.out.find("\"velmar\""), std::string::npos);
  const RunResult t3 = home.install("t3");
  EXPECT_EQ(t3.exit_status, 0);
  EXPECT_FALSE(read_text(home.file(".gemini/config/hooks.json")));
}

TEST(WireCli, UsageErrorsAndABadHookPath) {
  Home home;
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"wire"},
      {"install"},
      {"install", "nobody"},
      {"print"},
      {"print", "claude", "codex"},
      {"status", "--hook", "/x"},
      {"install", "--bogus", "claude"},
      {"install", "--hook", home.file("missing/velmar-hook"), "claude"},
      {"install", "--hook", "/etc/passwd", "claude"},
  };
  for (const auto& args : cases) {
    std::string shown;
    for (const std::string& arg : args) shown += arg + " ";
    SCOPED_TRACE(shown);
    const RunResult result = home.wire(args);
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_TRUE(result.err.starts_with("velmar-wire: ")) << result.err;
    // One line, without the usage after it.
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
    EXPECT_FALSE(read_text(home.file(CLAUDE)));
  }
  // What a typo is told, worded as velmar-monitor words it.
  const std::vector<std::pair<std::vector<std::string>, std::string>> typos = {
      {{"install", "claud"}, "unknown agent: claud (did you mean claude?)"},
      {{"instal", "claude"}, "unknown command: instal (did you mean install?)"},
      {{"status", "--jsno"}, "unknown option: --jsno (did you mean --json?)"},
      {{"status", "-V"}, "unknown option: -V"},
      {{"status", "vim"}, "unknown agent: vim"},
  };
  for (const auto& [args, message] : typos) {
    SCOPED_TRACE(message);
    const RunResult result = home.wire(args);
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.err, "velmar-wire: " + message + "; try --help\n");
    EXPECT_EQ(result.out, "");
  }
}

TEST(WireCli, AHookPathIsMadeAbsolute) {
  Home home;
  const std::string hook = VELMAR_HOOK_BIN;
  RunOptions options;
  options.args = {"print", "grok", "--hook", "./velmar-hook"};
  options.env = {{"HOME", home.path()}};
  const std::string out = testing_support::run_binary(VELMAR_WIRE_BIN, options).out;
  EXPECT_EQ(out.find("\"./velmar-hook"), std::string::npos) << out;
  EXPECT_NE(out.find("/velmar-hook grok PreToolUse"), std::string::npos) << out;
  // By default: the velmar-hook beside velmar-wire.
  options.args = {"print", "grok"};
  EXPECT_NE(testing_support::run_binary(VELMAR_WIRE_BIN, options).out.find(hook + " grok Stop"),
            std::string::npos);
}

TEST(WireCli, StatusExitsByWhatItFinds) {
  const std::string hook = VELMAR_HOOK_BIN;
  const auto claude_with = [](const std::string& handler) {
    return R"({"hooks": {"PreToolUse": [{"hooks": [)" + handler + "]}]}}";
  };
  struct Case {
    const char* name;
    std::optional<std::string> claude;
    int status;
    const char* says;
  };
  const Case cases[] = {
      {"nothing wired", std::nullopt, 0, "not wired"},
      {"wired well",
       claude_with(R"({"type": "command", "command": ")" + hook +
                   R"( claude PreToolUse", "timeout": 600})"),
       0, "PreToolUse: "},
      {"a relative path",
       claude_with(R"({"command": "velmar-hook claude PreToolUse", "timeout": 600})"), 1,
       "relative"},
      {"a missing program",
       claude_with(R"({"command": "/nowhere/velmar-hook claude PreToolUse", "timeout": 600})"), 1,
       "does not exist"},
      {"an event argument that differs",
       claude_with(R"({"command": ")" + hook + R"( claude Stop", "timeout": 600})"), 1,
       "differs from its key"},
      {"wired twice",
       claude_with(R"({"command": ")" + hook +
                   R"( claude PreToolUse", "timeout": 600}, {"command": ")" + hook +
                   R"( claude PreToolUse", "timeout": 600})"),
       1, "wired 2 times"},
      {"a short time limit",
       claude_with(R"({"command": ")" + hook + R"( claude PreToolUse", "timeout": 30})"), 1,
       "shorter than a person needs"},
      {"a file it cannot read", std::string("{,}"), 1, "not strict JSON"},
      {"a file it cannot merge into", std::string(R"({"hooks": []})"), 1, "cannot merge"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    if (c.claude) write_text(home.file(CLAUDE), *c.claude);
    const RunResult result = home.wire({"status", "claude"});
    EXPECT_EQ(result.exit_status, c.status) << result.out;
    EXPECT_NE(result.out.find(c.says), std::string::npos) << result.out;
    EXPECT_NE(
        result.out.find("socket: " + home.path() + "/nobody.sock (from VELMAR_SOCKET): no socket"),
        std::string::npos)
        << result.out;
  }
}

TEST(WireCli, StatusJsonGivesOneObjectPerAgentAndTheSocketAsTheHookSeesIt) {
  Home home;
  ASSERT_EQ(home.install("cursor").exit_status, 0);
  testing_support::FakePeer application([](int) {});
  RunOptions options;
  options.args = {"status", "--json", "cursor", "codex"};
  options.env = {{"HOME", home.path()}, {"VELMAR_SOCKET", application.path()}};
  const RunResult result = testing_support::run_binary(VELMAR_WIRE_BIN, options);
  EXPECT_EQ(result.exit_status, 0) << result.out;
  std::istringstream lines(result.out);
  std::vector<Value> objects;
  for (std::string line; std::getline(lines, line);) objects.push_back(json(line));
  ASSERT_EQ(objects.size(), 2u) << result.out;
  EXPECT_EQ(*objects[0].find("agent"), Value("cursor"));
  EXPECT_EQ(objects[0].find("wired")->as_array().size(), 10u);
  EXPECT_EQ(*objects[0].pointer("/wired/2/timeout"), Value(600));
  EXPECT_TRUE(objects[0].find("problems")->as_array().empty());
  EXPECT_EQ(*objects[1].find("exists"), Value(false));
  EXPECT_EQ(*objects[1].pointer("/socket/state"), Value("answers"));
  EXPECT_EQ(*objects[1].pointer("/socket/from"), Value("VELMAR_SOCKET"));

  // A problem in one agent makes the run fail.
  write_text(home.file(".codex/hooks.json"), R"({"hooks": {}, "$schema": "x"})");
  EXPECT_EQ(testing_support::run_binary(VELMAR_WIRE_BIN, options).exit_status, 1);
}

}  // namespace
}  // namespace wire

namespace wire {
namespace {

TEST(WireCli, ProjectFilesInsteadOfTheHomeFolders) {
  Home home;
  TempDir project_dir;
  const std::string& project = project_dir.path();
  for (const char* agent_file :
       {"claude .claude/settings.json", "copilot .github/hooks/velmar.json",
        "opencode .opencode/plugins/velmar.js"}) {
    const std::string spec = agent_file;
    const std::string agent = spec.substr(0, spec.find(' '));
    const std::string path = project + "/" + spec.substr(spec.find(' ') + 1);
    SCOPED_TRACE(path);
    ASSERT_EQ(
        home.wire({"install", "--project", project, "--hook", VELMAR_HOOK_BIN, agent}).exit_status,
        0);
    EXPECT_TRUE(read_text(path));
    const RunResult status = home.wire({"status", "--project", project, agent});
    EXPECT_EQ(status.exit_status, 0) << status.out;
    EXPECT_NE(status.out.find(path), std::string::npos) << status.out;
    ASSERT_EQ(home.wire({"remove", "--project", project, agent}).exit_status, 0);
  }
  EXPECT_FALSE(read_text(home.file(CLAUDE)));
  EXPECT_FALSE(read_text(project + "/.github/hooks/velmar.json"));
}

}  // namespace
}  // namespace wire
