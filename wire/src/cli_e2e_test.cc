// velmar-wire run as a program on a temporary home folder, over a table of starting files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "save_watcher.h"
#include "testing/fake_peer.h"
#include "testing/run_binary.h"
#include "user_switch.h"
#include "velmar_protocol/json.h"

namespace wire {
namespace {

using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::TempDir;
using velmar_protocol::Value;

// Gives nothing when the file cannot be opened, so the tests use a false result to mean "no such
// file". An empty file gives an empty string instead, which counts as present. Binary mode keeps
// the bytes as they are, which the byte-for-byte comparisons rely on.
std::optional<std::string> read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Makes each folder above the file, then replaces the file's text. The path must be absolute.
// mkdir's result is ignored because most of the folders usually exist already; a real failure
// shows up later, when the file is read back.
void write_text(const std::string& path, const std::string& text) {
  const std::string folder = path.substr(0, path.rfind('/'));
  std::string made;
  // Walks the slashes from left to right: for the folder /tmp/x/.claude it makes /tmp, then
  // /tmp/x, and at npos substr gives the whole path, which is made last before the loop ends. The
  // search starts at index 2, so the leading slash is never taken as a folder of its own.
  for (std::size_t at = 1; at != std::string::npos;) {
    at = folder.find('/', at + 1);
    made = folder.substr(0, at);
    ::mkdir(made.c_str(), 0755);
  }
  std::ofstream(path, std::ios::binary) << text;
}

// A text that does not parse fails the test but does not stop it: the caller goes on with a
// default Value. Passing "" for an absent file therefore reports a failure too.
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

  RunResult wire(std::vector<std::string> args) const { return wire(std::move(args), {}); }
  // With options of the run's own (a user, a time limit).
  RunResult wire(std::vector<std::string> args, RunOptions options) const {
    // The caller's args and env are replaced here, so only the other fields of options, such as
    // the time limit or the user, take effect.
    options.args = std::move(args);
    // VELMAR_SOCKET names a path in the temporary home where no test puts a socket. A run thus
    // stays away from an application that is really running on the machine, and status reports "no
    // socket".
    options.env = {{"HOME", dir_.path()}, {"VELMAR_SOCKET", dir_.path() + "/nobody.sock"}};
    return testing_support::run_binary(VELMAR_WIRE_BIN, options);
  }
  // Under sh, after the shell commands `setup` (a umask, a trap).
  RunResult wire_after(const std::string& setup, std::vector<std::string> args,
                       RunOptions options = {},
                       const std::string& program = VELMAR_WIRE_BIN) const {
    // With sh -c, the word after the script becomes $0 and the rest become "$@". The script ends
    // in exec "$0" "$@", so the program replaces the shell, gets its arguments unsplit, and
    // inherits what setup changed, such as the umask.
    args.insert(args.begin(), {"-c", setup + "; exec \"$0\" \"$@\"", program});
    options.args = std::move(args);
    options.env = {{"HOME", dir_.path()}, {"VELMAR_SOCKET", dir_.path() + "/nobody.sock"}};
    return testing_support::run_binary("/bin/sh", options);
  }
  // Names the built hook explicitly, so the commands written into the settings start with
  // VELMAR_HOOK_BIN and the tests can compare against it.
  RunResult install(const std::string& agent) const {
    return wire({"install", "--hook", VELMAR_HOOK_BIN, agent});
  }

 private:
  TempDir dir_;
};

// Copies of the built programs that another user can run, wherever the build lies (the
// folders above it may be closed to everyone but their owner).
struct ReachableBuild {
  // Must stay the first member: the initializers of wire and hook below call dir.path(), and
  // members are initialized in the order they are declared.
  TempDir dir;
  std::string wire = dir.path() + "/velmar-wire";
  std::string hook = dir.path() + "/velmar-hook";

  ReachableBuild() {
    // The pair holds references to the members wire and hook, so no path is copied. Each program
    // is copied out of the build and then given mode 0755, whatever mode the copy came with.
    for (const auto& [from, to] :
         {std::pair<const char*, const std::string&>{VELMAR_WIRE_BIN, wire},
          {VELMAR_HOOK_BIN, hook}}) {
      EXPECT_TRUE(std::filesystem::copy_file(from, to));
      EXPECT_EQ(::chmod(to.c_str(), 0755), 0);
    }
    // Another user needs search permission on the folder itself as well as on the programs in it,
    // so the folder is opened too.
    EXPECT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  }
};

// The snippet that print gives for the agent with the built hook. Tests use it as the expected
// text where a refused install must offer the entries to add by hand, and where install must write
// exactly the same text.
std::string wired(const std::string& agent) {
  RunOptions options;
  options.args = {"print", agent, "--hook", VELMAR_HOOK_BIN};
  return testing_support::run_binary(VELMAR_WIRE_BIN, options).out;
}

// Below the home folder; the project test spells out the same relative path below a project
// folder.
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

// Each case goes through install, a second install and remove on one file. The first must give one
// entry per event, the second must change no byte, and remove must lead back to after_remove.
TEST(WireCli, InstallMergesRemoveRestoresOverStartingFiles) {
  struct Case {
    const char* name;
    // An absent start differs from "{}": the first file is created by install and must vanish on
    // remove, while the second belonged to the user and must stay, even though it holds nothing.
    std::optional<std::string> start;  // nothing: no file
    // The JSON that remove leaves: the start without our entries; nothing: no file.
    std::optional<std::string> after_remove;
    const char* check_pointer = nullptr;  // a value install keeps where it was
  };
  const std::string hook = VELMAR_HOOK_BIN;
  const Case cases[] = {
      // A file install created goes; one that was there stays.
      {"absent", std::nullopt, std::nullopt},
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
    // Without a start neither the file nor .claude exists, so install has to make the folder as
    // well.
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
    // The last handler of the last group is taken as ours, because an entry that is added goes
    // behind those already there. In the case with /opt/guard that leaves the other hook at index
    // 0, where check_pointer looks for it.
    const Value* pre = settings.pointer("/hooks/PreToolUse");
    const Value& ours = pre->as_array().back().find("hooks")->as_array().back();
    EXPECT_EQ(ours.find("command")->as_string(), hook + " claude PreToolUse");
    // Also covers the case that starts with a limit of 30: install has to raise it to 600 and not
    // merely update the old path.
    EXPECT_EQ(*ours.find("timeout"), Value(600));
    if (c.start && c.check_pointer != nullptr) {
      // The same pointer is looked up in the start and in the installed file, so the value must be
      // unchanged and also still sit at the same place, index included.
      EXPECT_EQ(*settings.pointer(c.check_pointer), *json(*c.start).pointer(c.check_pointer));
      // Other members keep their order, ahead of what is added.
      EXPECT_EQ(settings.as_object().begin()->key, json(*c.start).as_object().begin()->key);
    }

    const RunResult second = home.install("claude");
    EXPECT_EQ(second.exit_status, 0) << second.err;
    // Compares the raw text, not the parsed JSON, so a change of spacing or order alone would fail
    // here.
    EXPECT_EQ(read_text(path), installed) << "a second install changed the file";

    const RunResult removed = home.wire({"remove", "claude"});
    EXPECT_EQ(removed.exit_status, 0) << removed.err;
    if (c.after_remove) {
      // Compared as JSON, since remove need not give back the spacing of the start. If the file
      // has gone, the empty text fails to parse and the case fails.
      EXPECT_EQ(json(read_text(path).value_or("")), json(*c.after_remove));
    } else {
      EXPECT_FALSE(read_text(path));
    }
  }
}

// Files that cannot be written back without loss are refused: comments, a trailing comma, a
// repeated key, and numbers that would change when read and written, such as -0 or an integer of
// thirty digits. The last two cases parse well, but "hooks" or an event holds the wrong kind of
// value.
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
      {R"({"big": 100000000000000000000})", true},
      {R"({"zero": -0})", true},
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
    // The refusal goes to standard error and the snippet alone to standard output, so the output
    // must equal that of print exactly.
    EXPECT_EQ(install.out, wired("claude")) << "the snippet to add by hand";
    const RunResult remove = home.wire({"remove", "claude"});
    // With {"hooks": []} the file is readable and holds no entry of ours, so remove has nothing to
    // do and ends with 0; install needs an object there and ends with 1.
    EXPECT_EQ(remove.exit_status, c.unreadable ? 1 : 0) << remove.err;
    // The two streams are joined because remove says this as an error when it refuses and as plain
    // output when there is nothing to remove.
    EXPECT_NE((remove.err + remove.out).find("nothing changed"), std::string::npos);
    EXPECT_EQ(read_text(path), c.start);
    // The copy is made only for a file that is going to be changed, so a refusal must not leave
    // one.
    EXPECT_FALSE(read_text(path + ".velmar-wire.bak"));
  }
}

// A read-only file in a writable folder could still be replaced by a rename, so the refusal has to
// come from looking at the file and not from a failed write. The test does not skip for root
// either, whom mode bits do not stop, and expects the same report.
TEST(WireCli, ReadOnlyFileOrFolderIsReportedAndNothingChanges) {
  for (const bool folder : {false, true}) {
    SCOPED_TRACE(folder ? "read-only folder" : "read-only file");
    Home home;
    const std::string path = home.file(CLAUDE);
    write_text(path, "{\"model\": \"opus\"}\n");
    // The file case takes the write bits from settings.json only, the folder case from .claude
    // only, so each of the two checks is tried alone.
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

// Replacing a file by a rename gives it a new inode, which would lose the mode and owner and would
// turn a link into a plain file. The test starts from a link with an unusual mode so that each of
// these losses would show.
TEST(WireCli, WritesThroughALinkKeepsModeOwnerAndACopyOfTheOriginal) {
  Home home;
  const std::string target = home.file("dotfiles/claude.json");
  write_text(target, "{\"model\": \"opus\"}");
  ::chmod(target.c_str(), 0640);
  // Only root can give a file away, so the owner is set and checked only then; other users still
  // test the link, the mode and the copy.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(target.c_str(), 1234, 1234), 0);
  }
  ::mkdir(home.file(".claude").c_str(), 0755);
  // The link's target is relative and is resolved from .claude, so ../dotfiles reaches the folder
  // beside it. Resolving it from the working folder would miss the file.
  ASSERT_EQ(::symlink("../dotfiles/claude.json", home.file(CLAUDE).c_str()), 0);

  const RunResult result = home.install("claude");
  ASSERT_EQ(result.exit_status, 0) << result.err;
  struct stat st;
  // lstat looks at the link itself; the stat further down follows it to the target, whose mode and
  // owner must have been kept.
  ASSERT_EQ(::lstat(home.file(CLAUDE).c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced by a file";
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions with the
  // setuid, setgid and sticky bits.
  EXPECT_EQ(static_cast<unsigned>(st.st_mode & 07777), 0640u);
  if (root) {
    EXPECT_EQ(st.st_uid, 1234u);
  }
  EXPECT_EQ(ours_under(json(read_text(target).value()), "Stop"), 1);
  // The copy lies beside the real file in dotfiles, not beside the link, and has the text from
  // before install.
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
  // The starting file has three lines, hence "-1,3". The new line count is left open, as it
  // depends on how many entries are added.
  EXPECT_NE(result.out.find("--- " + path + "\n+++ " + path + "\n@@ -1,3 +1,"), std::string::npos)
      << result.out;
  // The model line appears as changed although its value is the same: it was the last member, and
  // now needs a comma before "hooks".
  EXPECT_NE(result.out.find("-  \"model\": \"opus\"\n+  \"model\": \"opus\",\n"), std::string::npos)
      << result.out;
  EXPECT_EQ(read_text(path), "{\n  \"model\": \"opus\"\n}\n");
  EXPECT_FALSE(read_text(path + ".velmar-wire.bak"));
}

// These agents load a file of velmar-wire's own, not a settings file shared with the user. There
// is nothing to merge, so remove deletes the file, and no copy is made since no original existed.
TEST(WireCli, FilesOfOurOwnAreCreatedAndDeleted) {
  for (const char* agent_file :
       {"copilot .copilot/hooks/velmar.json", "grok .grok/hooks/velmar.json",
        "opencode .config/opencode/plugins/velmar.js"}) {
    SCOPED_TRACE(agent_file);
    const std::string spec = agent_file;
    // Each entry is split at its first space: "grok .grok/hooks/velmar.json" gives the agent
    // "grok" and the path after it.
    const std::string agent = spec.substr(0, spec.find(' '));
    Home home;
    const std::string path = home.file(spec.substr(spec.find(' ') + 1));
    ASSERT_EQ(home.install(agent).exit_status, 0);
    const std::optional<std::string> text = read_text(path);
    ASSERT_TRUE(text);
    if (agent == "opencode") {
      // The opencode file is the printed plugin byte for byte. That fixed text is what an edited
      // plugin can later be told from.
      EXPECT_EQ(*text, wired(agent));
    }
    const RunResult status = home.wire({"status", agent});
    EXPECT_EQ(status.exit_status, 0) << status.out;
    ASSERT_EQ(home.wire({"remove", agent}).exit_status, 0);
    EXPECT_FALSE(read_text(path));
    EXPECT_FALSE(read_text(path + ".velmar-wire.bak"));
  }
}

// The file has the name velmar-wire uses but holds someone else's plugin. Neither command may
// overwrite or delete it on the strength of its name.
TEST(WireCli, APluginNotOursIsRefused) {
  Home home;
  const std::string path = home.file(".config/opencode/plugins/velmar.js");
  write_text(path, "export const Mine = async () => ({});\n");
  for (const char* command : {"install", "remove"}) {
    // install goes through the helper because it also needs --hook; remove takes the agent alone.
    const RunResult result = std::string(command) == "install" ? home.install("opencode")
                                                               : home.wire({"remove", "opencode"});
    EXPECT_EQ(result.exit_status, 1) << command;
    EXPECT_EQ(read_text(path), "export const Mine = async () => ({});\n");
  }
}

// Deleting an edited plugin would lose the user's work, so remove must refuse and say which file
// to delete by hand. One edit adds text at the end, the other takes 16 characters, "session.idle"
// with its quotes, comma and space, out of the middle, so both an addition and a loss must be
// noticed.
TEST(WireCli, RemoveLeavesAPluginItsUserEdited) {
  Home home;
  const std::string path = home.file(".config/opencode/plugins/velmar.js");
  ASSERT_EQ(home.install("opencode").exit_status, 0);
  const std::string written = read_text(path).value();
  const std::string edits[] = {
      written + "export const Mine = async () => ({});\n",
      std::string(written).replace(written.find("\"session.idle\", "), 16, ""),
  };
  for (const std::string& edited : edits) {
    write_text(path, edited);
    const RunResult result = home.wire({"remove", "opencode"});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_NE(result.err.find("delete " + path + " by hand"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("nothing changed"), std::string::npos) << result.err;
    EXPECT_EQ(read_text(path), edited);
  }
  // As written for another hook path, it is still velmar-wire's own.
  ASSERT_EQ(home.wire({"install", "--hook", "/bin/sh", "opencode"}).exit_status, 0);
  EXPECT_EQ(home.wire({"remove", "opencode"}).exit_status, 0);
  EXPECT_FALSE(read_text(path));
}

// Antigravity is refused with exit status 1 and gets the snippet to add by hand. T3 ends with 0,
// as a run with nothing wrong, and neither of them leaves a settings file.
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
  // The last two cases separate two checks of the hook path: the first path does not exist, while
  // /etc/passwd exists but is not a program that can be run.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"wire"},
      {"install"},
      {"install", "nobody"},
      {"print"},
      {"print", "claude", "codex"},
      {"status", "--dry-run"},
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
    // Also guards the next check: for an empty text size() - 1 wraps round to npos, which is what
    // find gives too, so that comparison alone would pass without any message.
    EXPECT_TRUE(result.err.starts_with("velmar-wire: ")) << result.err;
    // One line, without the usage after it.
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
    // A usage error must be found before any writing starts, including the cases where the agent
    // is right and only the hook path is bad.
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
  // The whole line is compared, so a suggestion must be there for a near miss and must be absent
  // for "vim" and "-V", which are close to nothing known.
  for (const auto& [args, message] : typos) {
    SCOPED_TRACE(message);
    const RunResult result = home.wire(args);
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.err, "velmar-wire: " + message + "; try --help\n");
    EXPECT_EQ(result.out, "");
  }
}

// An agent may run the hook from any working folder, where a relative path would not be found. The
// printed command must therefore begin with a slash and never with "./".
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
  // Without --hook the program looks beside itself, so this holds because the build puts
  // velmar-wire and velmar-hook into one folder.
  EXPECT_NE(testing_support::run_binary(VELMAR_WIRE_BIN, options).out.find(hook + " grok Stop"),
            std::string::npos);
}

// Each case plants one flaw in an otherwise good PreToolUse entry, so the exit status and the
// message can be traced to that flaw alone. A file with nothing wired is no problem and gives 0.
TEST(WireCli, StatusExitsByWhatItFinds) {
  const std::string hook = VELMAR_HOOK_BIN;
  // Puts the text into one group of one PreToolUse list. The text may hold several handlers
  // separated by commas, as the "wired twice" case does.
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
    // Checked in every case, also in those that exit with 0: a socket nobody listens on is
    // reported but does not count as a problem by itself.
    EXPECT_NE(
        result.out.find("socket: " + home.path() + "/nobody.sock (from VELMAR_SOCKET): no socket"),
        std::string::npos)
        << result.out;
  }
}

TEST(WireCli, StatusJsonGivesOneObjectPerAgentAndTheSocketAsTheHookSeesIt) {
  Home home;
  ASSERT_EQ(home.install("cursor").exit_status, 0);
  // Listens on a real socket for as long as the test runs, so status finds an application that
  // answers.
  testing_support::FakePeer application([](int) {});
  RunOptions options;
  options.args = {"status", "--json", "cursor", "codex"};
  // The environment is set here and not through Home::wire, which would point VELMAR_SOCKET at the
  // path without a listener.
  options.env = {{"HOME", home.path()}, {"VELMAR_SOCKET", application.path()}};
  const RunResult result = testing_support::run_binary(VELMAR_WIRE_BIN, options);
  EXPECT_EQ(result.exit_status, 0) << result.out;
  std::istringstream lines(result.out);
  std::vector<Value> objects;
  // One JSON value per line, so each line has to parse by itself; a pretty-printed object spread
  // over several lines would fail.
  for (std::string line; std::getline(lines, line);) objects.push_back(json(line));
  ASSERT_EQ(objects.size(), 2u) << result.out;
  EXPECT_EQ(*objects[0].find("agent"), Value("cursor"));
  EXPECT_EQ(objects[0].find("wired")->as_array().size(), 10u);
  EXPECT_EQ(*objects[0].pointer("/wired/2/timeout"), Value(600));
  EXPECT_TRUE(objects[0].find("problems")->as_array().empty());
  // codex was never installed, yet it still gets an object, which says that its file does not
  // exist. The order of the objects follows the order of the arguments.
  EXPECT_EQ(*objects[1].find("exists"), Value(false));
  EXPECT_EQ(*objects[1].pointer("/socket/state"), Value("answers"));
  EXPECT_EQ(*objects[1].pointer("/socket/from"), Value("VELMAR_SOCKET"));

  // A problem in one agent makes the run fail.
  write_text(home.file(".codex/hooks.json"), R"({"hooks": {}, "$schema": "x"})");
  // Cursor is still wired well and the socket still answers; the codex file alone turns the same
  // command from 0 to 1.
  EXPECT_EQ(testing_support::run_binary(VELMAR_WIRE_BIN, options).exit_status, 1);
}

}  // namespace
}  // namespace wire

namespace wire {
namespace {

// With --project the files go below the given folder. Copilot and opencode use other paths there
// than below the home folder, so the project path is not just the home path with another start.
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
    // Status must name the project's file, which shows that it looked there and not at the home
    // folder.
    EXPECT_NE(status.out.find(path), std::string::npos) << status.out;
    ASSERT_EQ(home.wire({"remove", "--project", project, agent}).exit_status, 0);
  }
  // Nothing may have been written to the home folder, although HOME was set to it in every run.
  EXPECT_FALSE(read_text(home.file(CLAUDE)));
  EXPECT_FALSE(read_text(project + "/.github/hooks/velmar.json"));

  // A folder that does not exist is an error, and is not made.
  const std::string typo = project + "/nonexistent";
  for (const char* command : {"install", "status", "remove"}) {
    SCOPED_TRACE(command);
    const RunResult result = home.wire({command, "--project", typo, "claude"});
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_NE(result.err.find("--project " + typo + ": no such folder"), std::string::npos)
        << result.err;
    // A mistyped project folder must not come into being, not even through install, which does
    // make the agent's own folders below a project that exists.
    EXPECT_EQ(::access(typo.c_str(), F_OK), -1);
  }
}

// Uses lstat, so a link whose target has gone still counts as existing. It also works for folders,
// which read_text is not meant for.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Another program saves the settings between velmar-wire's first read and its rename. Writing the
// merged text then would silently undo that save, so velmar-wire must notice the change, read
// again and merge into the new text.
TEST(WireCli, ASaveMadeWhileTheCopyIsWrittenIsKept) {
  for (const bool in_place : {false, true}) {
    SCOPED_TRACE(in_place ? "saved in place" : "saved by a rename");
    Home home;
    const std::string path = home.file(CLAUDE);
    // "no " is padded to three characters, the length of "yes", so the save in place can overwrite
    // it without moving any other byte.
    write_text(path, large_settings("no "));
    const std::string saved = large_settings("yes");
    write_text(home.file(".claude/saved.json"), saved);
    // The callback makes the save once a file whose name starts with this prefix shows up in
    // .claude. The prefix is that of the copy's temporary file, so the save lands after the
    // original was read and before it is replaced.
    SaveWatcher watcher(home.file(".claude"), ".settings.json.velmar-wire.bak.velmar-wire-", [&] {
      if (in_place) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        // Keeps the inode and the size, so neither of these can reveal the save. The rename in the
        // other branch brings in a different inode.
        EXPECT_EQ(::pwrite(fd, "yes", 3, SAVED_AT), 3);
        ::close(fd);
      } else {
        EXPECT_EQ(::rename(home.file(".claude/saved.json").c_str(), path.c_str()), 0);
      }
    });
    RunOptions options;
    options.timeout = std::chrono::seconds(60);
    const RunResult result =
        home.wire({"install", "--hook", VELMAR_HOOK_BIN, "claude"}, std::move(options));
    // Without this check a run in which the save never happened at the right moment could look
    // like a success.
    ASSERT_TRUE(watcher.finish()) << "the copy's temporary file was never seen";
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    // The save is kept, and wired into: the cycle started over from it.
    const Value settings = json(read_text(path).value_or(""));
    EXPECT_EQ(*settings.find("saved"), Value("yes")) << "the save was lost";
    EXPECT_EQ(ours_under(settings, "Stop"), 1);
    // The copy must hold the saved text and not the one read first, or the copy would be of a
    // state the user had already replaced. EXPECT_TRUE is used, so a failure does not print the
    // two large texts.
    EXPECT_TRUE(read_text(path + ".velmar-wire.bak") == saved);
  }
}

// Opening a FIFO for reading normally blocks until someone opens it for writing, and nobody does
// here. A second look at the settings path has to notice the file type; otherwise the run hangs
// until the time limit of 30 seconds stops it.
TEST(WireCli, AFifoSwappedInIsRefusedNotWaitedOn) {
  Home home;
  const std::string path = home.file(CLAUDE);
  write_text(path, large_settings("no "));
  const std::string fifo = home.file(".claude/fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // This prefix belongs to the temporary file of the new settings, not to that of the copy, so the
  // swap comes later in the cycle than the save in the test above.
  SaveWatcher watcher(home.file(".claude"), ".settings.json.velmar-wire-",
                      [&] { EXPECT_EQ(::rename(fifo.c_str(), path.c_str()), 0); });
  RunOptions options;
  options.timeout = std::chrono::seconds(30);
  const RunResult result =
      home.wire({"install", "--hook", VELMAR_HOOK_BIN, "claude"}, std::move(options));
  ASSERT_TRUE(watcher.finish()) << "the temporary file was never seen";
  ASSERT_FALSE(result.timed_out) << "blocked on the FIFO";
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_NE(result.err.find("not a regular file"), std::string::npos) << result.err;
  // The FIFO itself now has the name settings.json. The single name shows that both the temporary
  // file and the copy were cleared away after the refusal.
  EXPECT_EQ(names_in(home.file(".claude")), std::vector<std::string>{"settings.json"});
}

// After a crash a renamed file may turn up empty if its text was not flushed first, and the rename
// itself may be lost if the folder was not flushed. The test reads the order of these calls from a
// trace, since the finished files look the same either way.
TEST(WireCli, FlushesTheNewTextBeforeTheRenameAndTheFolderAfter) {
  if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs strace";
  Home home;
  write_text(home.file(CLAUDE), "{\"model\": \"opus\"}\n");
  const std::string log = home.file("trace");
  RunOptions options;
  // A file replaced (claude, with a copy of the original) and one created (codex).
  options.args = {"-f",
                  "-qq",
                  "-y",
                  "-o",
                  log,
                  "-e",
                  "trace=/^(fsync|fdatasync|rename|renameat|renameat2|link|linkat)$",
                  VELMAR_WIRE_BIN,
                  "install",
                  "--hook",
                  VELMAR_HOOK_BIN,
                  "claude",
                  "codex"};
  // LeakSanitizer cannot run under a tracer; the test is about the flushes.
  options.env = {{"HOME", home.path()}, {"ASAN_OPTIONS", "detect_leaks=0"}};
  const RunResult result = testing_support::run_binary("/usr/bin/strace", options);
  // strace may be installed yet not allowed to trace, as in some containers. That says nothing
  // about velmar-wire, so it is a skip and not a failure.
  if (result.exit_status != 0 && result.err.find("ptrace") != std::string::npos) {
    GTEST_SKIP() << "strace cannot trace here: " << result.err;
  }
  ASSERT_EQ(result.exit_status, 0) << result.err;
  std::vector<std::string> flushed;  // the paths flushed so far
  int moves = 0;
  std::vector<std::string> folders_due;  // folders whose entries changed since their flush
  std::istringstream lines(read_text(log).value_or(""));
  for (std::string line; std::getline(lines, line);) {
    SCOPED_TRACE(line);
    // Matches both fsync( and fdatasync(, the two flushing calls in the trace.
    if (line.find("sync(") != std::string::npos) {
      // The -y option prints the path behind each descriptor. From fsync(5</h/.claude>) this takes
      // /h/.claude, the text between "<" and ">)".
      const std::size_t open = line.find('<');
      const std::string path = line.substr(open + 1, line.find(">)", open) - open - 1);
      flushed.push_back(path);
      // Flushing a folder settles every rename or link made in it so far; for a flushed file this
      // erases nothing.
      std::erase(folders_due, path);
      continue;
    }
    // rename or link: the source must be on disk before its name moves or is added.
    const std::size_t first = line.find('"');
    // Lines without a quoted path are not moves and are passed over.
    if (first == std::string::npos) continue;
    // The first quoted string is the old name in rename and link alike, also in the "at" forms,
    // where only a folder descriptor comes before it.
    const std::string source = line.substr(first + 1, line.find('"', first + 1) - first - 1);
    EXPECT_TRUE(std::find(flushed.begin(), flushed.end(), source) != flushed.end())
        << source << " was not flushed before it was renamed or linked";
    // The temporary file lies in the same folder as its final name, so the source's folder stands
    // for the folder whose entries changed. It stays due until a later flush names it.
    folders_due.push_back(source.substr(0, source.rfind('/')));
    ++moves;
  }
  // Guards against a trace with no moves in it, for which the checks in the loop would never have
  // run.
  EXPECT_GE(moves, 3) << "claude's rename and copy, and codex's new file";
  // The message is evaluated only when the check fails, so folders_due[0] is read only when there
  // is an element.
  EXPECT_TRUE(folders_due.empty()) << "a folder not flushed after a rename: " << folders_due[0];
}

// Install makes .codex before it can write into it. When that write fails, the new folder has to
// go again, so that a failed run leaves the home folder as it found it.
TEST(WireCli, AFailedWriteLeavesNoFolderBehind) {
  {
    SCOPED_TRACE("umask 0777: a folder nobody may enter");
    Home home;
    // The run may be made as another user, who might not be able to reach the programs in the
    // build folder.
    const ReachableBuild build;
    RunOptions options;
    if (::geteuid() == 0) {
      // Root may write in any folder; the owner of the home folder may not.
      ASSERT_EQ(::chown(home.path().c_str(), 65534, 65534), 0);
      options.run_as_id = 65534;
    }
    // Under this umask a new folder gets no permissions at all, so its own maker cannot create a
    // file in it. The umask is set in the shell and passed on through exec.
    const RunResult result = home.wire_after(
        "umask 0777", {"install", "--hook", build.hook, "codex"}, std::move(options), build.wire);
    EXPECT_EQ(result.exit_status, 1) << result.err;
    EXPECT_FALSE(exists(home.file(".codex")));
  }
  {
    SCOPED_TRACE("a full disk");
    Home home;
    // Mounting needs root. The skip leaves the whole test and not just this block, so the block
    // has to come last, after the umask case has run.
    if (::geteuid() != 0 ||
        std::system(("mount -t tmpfs -o size=64k,mode=0755 tmpfs " + home.path() + " 2>/dev/null")
                        .c_str()) != 0) {
      GTEST_SKIP() << "cannot mount a small file system here";
    }
    // Declared after home and therefore destroyed before it: the small file system must be
    // unmounted before the temporary folder below it is deleted. The destructor also runs when a
    // check leaves the test early.
    struct Unmount {
      std::string path;
      ~Unmount() { std::system(("umount -l " + path).c_str()); }
    } unmount{home.path()};
    const int filler = ::open(home.file("filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const std::string chunk(4096, 'x');
    // Fills the 64 KiB file system until write stops taking bytes. A failed open ends the loop as
    // well, since writing to descriptor -1 gives -1.
    while (::write(filler, chunk.data(), chunk.size()) > 0) {
    }
    ::close(filler);
    const RunResult result = home.install("codex");
    EXPECT_EQ(result.exit_status, 1) << result.err;
    EXPECT_NE(result.err.find("No space left"), std::string::npos) << result.err;
    // The filler is all that may remain: neither .codex nor a temporary file may be left on the
    // full disk.
    EXPECT_EQ(names_in(home.path()), std::vector<std::string>{"filler"});
  }
}

// An append-only file can be neither replaced nor renamed over, even by root. The refusal must
// come before the copy is made, or the copy would be left beside a file that never changed.
TEST(WireCli, AnAppendOnlyFileIsRefusedWithNoCopy) {
  Home home;
  const std::string path = home.file(CLAUDE);
  write_text(path, "{\"model\": \"opus\"}\n");
  if (std::system(("chattr +a " + path + " 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "no append-only files here (chattr)";
  }
  const RunResult result = home.install("claude");
  // Taken off straight after the run and before any check, because the file could not be deleted
  // with the temporary folder while the attribute is set.
  std::system(("chattr -a " + path).c_str());
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_NE(result.err.find("append-only"), std::string::npos) << result.err;
  EXPECT_EQ(names_in(home.file(".claude")), std::vector<std::string>{"settings.json"});
  EXPECT_EQ(read_text(path), "{\"model\": \"opus\"}\n");
}

// A rename would give one of the two names a new file and leave the other with the old text, so a
// file with more than one hard link is refused, by install and by remove.
TEST(WireCli, AFileWithASecondNameIsNotSplit) {
  Home home;
  const std::string path = home.file(CLAUDE);
  const std::string other = home.file("dotfiles/claude.json");
  write_text(other, "{\"model\": \"opus\"}\n");
  ::mkdir(home.file(".claude").c_str(), 0755);
  ASSERT_EQ(::link(other.c_str(), path.c_str()), 0);
  const RunResult install = home.install("claude");
  EXPECT_EQ(install.exit_status, 1);
  EXPECT_NE(install.err.find("has 2 names (hard links)"), std::string::npos) << install.err;
  EXPECT_EQ(install.out, wired("claude")) << "the snippet to add by hand";

  // Wired before the second name was made, remove leaves both names as they are too.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(home.install("claude").exit_status, 0);
  ASSERT_EQ(::unlink(other.c_str()), 0);
  ASSERT_EQ(::link(path.c_str(), other.c_str()), 0);
  const std::optional<std::string> wired_text = read_text(path);
  EXPECT_EQ(home.wire({"remove", "claude"}).exit_status, 1);
  EXPECT_EQ(read_text(path), wired_text);
  EXPECT_EQ(read_text(other), wired_text);
}

// If root followed the user's link with its own rights, a user could have any file of root's
// rewritten. Working as the owner of the home folder means that the system's own permission checks
// apply to the user and not to root.
TEST(WireCli, AsRootInAnotherUsersHomeTheWorkIsDoneAsThatUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::optional<UserIds> nobody = find_user(65534);
  // The number is looked up first, because the work can only be done as a user the database knows;
  // the user's group is needed for the checks below too.
  if (!nobody) GTEST_SKIP() << "no user 65534";
  Home home;
  ASSERT_EQ(::chown(home.path().c_str(), nobody->uid, nobody->gid), 0);
  // ~/.claude/settings.json links to a file of root's, in a folder of root's, both readable.
  TempDir system;
  ::chmod(system.path().c_str(), 0755);
  const std::string daemon = system.path() + "/daemon.json";
  write_text(daemon, "{\"debug\": false}\n");
  ::chmod(daemon.c_str(), 0644);
  ASSERT_EQ(::mkdir(home.file(".claude").c_str(), 0755), 0);
  ASSERT_EQ(::chown(home.file(".claude").c_str(), nobody->uid, nobody->gid), 0);
  ASSERT_EQ(::symlink(daemon.c_str(), home.file(CLAUDE).c_str()), 0);

  // velmar-wire checks the hook's path as that user.
  const ReachableBuild build;
  const RunResult claude = home.wire({"install", "--hook", build.hook, "claude"});
  EXPECT_EQ(claude.exit_status, 1);
  // root could write daemon.json, but the user can only read it, so "read-only" shows whose rights
  // were used.
  EXPECT_NE(claude.err.find("read-only"), std::string::npos) << claude.err;
  EXPECT_EQ(read_text(daemon), "{\"debug\": false}\n");
  // Neither a copy nor a temporary file may appear in root's folder, where following the link
  // would have put them.
  EXPECT_EQ(names_in(system.path()), std::vector<std::string>{"daemon.json"});

  // What it makes is the user's.
  const RunResult gemini = home.wire({"install", "--hook", build.hook, "gemini"});
  ASSERT_EQ(gemini.exit_status, 0) << gemini.err;
  for (const char* made : {".gemini", ".gemini/settings.json"}) {
    SCOPED_TRACE(made);
    struct stat st;
    ASSERT_EQ(::stat(home.file(made).c_str(), &st), 0);
    // Both the new folder and the new file must belong to the user. If they were root's, the agent
    // could not change its own settings afterwards.
    EXPECT_EQ(st.st_uid, nobody->uid);
    EXPECT_EQ(st.st_gid, nobody->gid);
  }

  // An owner the user database does not know: refused, with how to run it instead.
  Home unknown;
  // Counts up from 64000 to the first number without an entry in the user database, so the test
  // does not depend on which users this machine has.
  uid_t stranger = 64000;
  while (find_user(stranger)) ++stranger;
  ASSERT_EQ(::chown(unknown.path().c_str(), stranger, stranger), 0);
  const RunResult refused = unknown.wire({"install", "--hook", build.hook, "gemini"});
  EXPECT_EQ(refused.exit_status, 2);
  EXPECT_NE(refused.err.find("run velmar-wire as that user"), std::string::npos) << refused.err;
  // One line only, so the refusal is not repeated for each step of the install.
  EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;
  EXPECT_FALSE(exists(unknown.file(".gemini")));
}

}  // namespace
}  // namespace wire

namespace wire {
namespace {

// Copies the built hook to path, executable.
void copy_hook(const std::string& path) {
  // Goes through write_text so that the folders above the path are made too. Only the bytes are
  // copied, so the execute permission has to be set afterwards.
  write_text(path, read_text(VELMAR_HOOK_BIN).value());
  ::chmod(path.c_str(), 0755);
}

// status --json for one agent, as a value.
Value status_json(const Home& home, const std::vector<std::string>& extra, const char* agent) {
  // Meant for a single agent: the output is then one line and parses as one value. The extra
  // options go before the agent's name.
  std::vector<std::string> args = {"status", "--json"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(agent);
  const RunResult result = home.wire(args);
  return json(result.out);
}

// An entry is ours because of the program it runs, not only because of its file name. A link leads
// back to the built hook and a versioned name still starts with velmar-hook, but a copy named vh
// shows neither, so status and remove must be told with --hook.
TEST(WireCli, EntriesAreKnownByTheHookTheyRunHoweverItIsNamed) {
  struct Case {
    const char* name;
    const char* hook;      // below the home folder
    bool link;             // a symbolic link to the built hook, else a copy
    bool hook_for_status;  // status and remove need --hook to know it
  };
  const Case cases[] = {
      {"a link under another name", "bin/vh", true, false},
      {"a copy under another name", "bin/vh", false, true},
      {"a versioned copy", "opt/velmar-hook-1.2", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    const std::string hook = home.file(c.hook);
    if (c.link) {
      write_text(hook + ".folder", "");  // makes the folder
      ASSERT_EQ(::symlink(VELMAR_HOOK_BIN, hook.c_str()), 0);
    } else {
      copy_hook(hook);
    }
    const std::string path = home.file(CLAUDE);
    // Wired first by the build's own hook, then twice by this one.
    ASSERT_EQ(home.install("claude").exit_status, 0);
    // Each install must replace the entries it finds, the first time those of the built hook and
    // the second time its own. Unrecognized entries would stay beside the new ones and raise the
    // count of 9 checked below.
    for (int i = 0; i < 2; ++i) {
      const RunResult result = home.wire({"install", "--hook", hook, "claude"});
      ASSERT_EQ(result.exit_status, 0) << result.err;
    }
    const std::vector<std::string> extra =
        c.hook_for_status ? std::vector<std::string>{"--hook", hook} : std::vector<std::string>{};
    const Value status = status_json(home, extra, "claude");
    ASSERT_TRUE(status.is_object());
    EXPECT_EQ(status.find("wired")->as_array().size(), 9u) << velmar_protocol::to_compact(status);
    EXPECT_TRUE(status.find("problems")->as_array().empty()) << velmar_protocol::to_compact(status);
    // The command keeps the path given to --hook. For the link this means bin/vh itself and not
    // the file it points to.
    EXPECT_EQ(*status.pointer("/wired/0/command"), Value(hook + " claude SessionStart"));
    std::vector<std::string> remove = {"remove"};
    remove.insert(remove.end(), extra.begin(), extra.end());
    remove.push_back("claude");
    ASSERT_EQ(home.wire(remove).exit_status, 0);
    // Install created the file, so it goes once the last entry is out. An entry that remove failed
    // to recognize would keep it there.
    EXPECT_FALSE(read_text(path)) << read_text(path).value_or("");
  }
}

// The variable before the program is the user's choice of socket. Install has to see past it to
// recognize the hook, and must then leave the command alone instead of replacing it or adding a
// second entry for the event.
TEST(WireCli, AnEntryWrittenWithVariablesBeforeTheHookIsKeptAsWritten) {
  Home home;
  const std::string path = home.file(CLAUDE);
  const std::string hand =
      std::string("VELMAR_SOCKET=/run/v.sock ") + VELMAR_HOOK_BIN + " claude Notification";
  const std::string start = R"({"hooks": {"Notification": [{"hooks": [{"type": "command", )"
                            R"("command": ")" +
                            hand + R"("}]}]}})";
  write_text(path, start);
  ASSERT_EQ(home.install("claude").exit_status, 0);
  const Value settings = json(read_text(path).value());
  const Value* list = settings.pointer("/hooks/Notification");
  // A second group here would mean that the hook runs twice for each notification.
  ASSERT_EQ(list->as_array().size(), 1u) << velmar_protocol::to_compact(*list);
  EXPECT_EQ(*list->pointer("/0/hooks/0/command"), Value(hand));
  const RunResult status = home.wire({"status", "claude"});
  // The other socket is worth a note but is no problem, so the exit status stays 0.
  EXPECT_EQ(status.exit_status, 0) << status.out;
  // Looks for the ending of "wired 2 times", which status prints for duplicates.
  EXPECT_EQ(status.out.find("times"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("Notification: " + hand), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("note: under Notification: the command sets "
                            "VELMAR_SOCKET=/run/v.sock, so this hook talks to that socket"),
            std::string::npos)
      << status.out;
  ASSERT_EQ(home.wire({"remove", "claude"}).exit_status, 0);
  // The hand-written entry goes with the rest; the file was there before, so it stays.
  EXPECT_EQ(json(read_text(path).value()), json("{}"));
}

// Two things decide: whether the file was there before install, and whether anything but our
// entries is in it now. Only a file that install created and nobody added to may be deleted.
TEST(WireCli, RemoveDeletesAFileOnlyWhenInstallAloneWroteIt) {
  struct Case {
    const char* agent;
    const char* file;
    std::optional<std::string> start;  // before install; nothing: no file
    std::string edit;                  // appended to the file's last member after install
    bool deleted;
  };
  const Case cases[] = {
      {"claude", CLAUDE, std::nullopt, "", true},
      {"cursor", ".cursor/hooks.json", std::nullopt, "", true},
      {"gemini", ".gemini/settings.json", std::nullopt, "", true},
      // The user's own empty file was there first: it stays, as it was.
      {"claude", CLAUDE, std::string("{}"), "", false},
      // Written to after install: a setting of the agent's.
      {"claude", CLAUDE, std::nullopt, R"(, "model": "opus")", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.agent) + " " + c.start.value_or("(none)") + c.edit);
    Home home;
    const std::string path = home.file(c.file);
    if (c.start) write_text(path, *c.start);
    ASSERT_EQ(home.install(c.agent).exit_status, 0);
    if (!c.edit.empty()) {
      std::string text = read_text(path).value();
      // The last closing brace ends the top-level object, so the text becomes its last member:
      // {"hooks": {...}} turns into {"hooks": {...}, "model": "opus"}.
      text.insert(text.rfind('}'), c.edit);
      write_text(path, text);
    }
    const RunResult removed = home.wire({"remove", c.agent});
    ASSERT_EQ(removed.exit_status, 0) << removed.err;
    EXPECT_EQ(!read_text(path), c.deleted) << read_text(path).value_or("");
    if (c.start) {
      EXPECT_EQ(json(read_text(path).value()), json(*c.start));
    }
  }
}

}  // namespace
}  // namespace wire

namespace wire {
namespace {

// With no agent named, those that are wired or have a problem get a section each, and the rest
// share the "not wired" line. The unreadable codex file must not be hidden in that line, since it
// is what makes the exit status 1.
TEST(WireCli, StatusOfEveryAgentShowsTheWiredInFullAndTheOthersOnOneLine) {
  Home home;
  ASSERT_EQ(home.install("grok").exit_status, 0);
  write_text(home.file(".codex/hooks.json"), "{,}");  // a problem is shown in full
  const RunResult all = home.wire({"status"});
  EXPECT_EQ(all.exit_status, 1);
  std::istringstream lines(all.out);
  std::vector<std::string> heads;
  for (std::string line; std::getline(lines, line);) {
    // Lines of detail are indented, so a line that does not start with a space is a heading, cut
    // at its colon. A blank line would add an empty heading and fail the comparison below.
    if (!line.starts_with(" ")) heads.push_back(line.substr(0, line.find(':')));
  }
  EXPECT_EQ(heads,
            (std::vector<std::string>{"codex (Codex)", "grok (Grok)", "not wired", "socket"}))
      << all.out;
  EXPECT_NE(all.out.find("\nnot wired: claude, cursor, gemini, copilot, opencode, antigravity, "
                         "t3 "),
            std::string::npos)
      << all.out;
  EXPECT_NE(all.out.find("  PreToolUse: " + std::string(VELMAR_HOOK_BIN)), std::string::npos);
  // Named, an agent is shown in full, wired or not.
  EXPECT_NE(home.wire({"status", "cursor"}).out.find("cursor (Cursor): "), std::string::npos);
}

}  // namespace
}  // namespace wire

namespace wire {
namespace {

// File names on Linux are bytes and need not be UTF-8, but JSON text must be. A bad hook path is
// refused, since no JSON string could carry it unchanged, while a bad HOME only affects what is
// shown and is still worked in.
TEST(WireCli, BytesThatAreNotUtf8) {
  TempDir dir;
  // The bytes 0xff and 0xfe occur nowhere in UTF-8. The letter o is not a hexadecimal digit, so it
  // ends the second escape and stays a character of its own.
  const std::string home = dir.path() + "/h\xff\xfeo";
  const std::string hook = home + "/velmar-hook";
  copy_hook(hook);
  RunOptions options;
  options.env = {{"HOME", home}, {"VELMAR_SOCKET", home + "/nobody.sock"}};
  // A hook path that is not UTF-8 is never written into a file.
  for (const char* command : {"install", "print"}) {
    SCOPED_TRACE(command);
    options.args = {command, "--hook", hook, "claude"};
    const RunResult refused = testing_support::run_binary(VELMAR_WIRE_BIN, options);
    EXPECT_EQ(refused.exit_status, 2);
    // The message spells the bad bytes out as \xff\xfe, so the error itself is printable text.
    EXPECT_NE(refused.err.find("/h\\xff\\xfeo/velmar-hook is not UTF-8"), std::string::npos)
        << refused.err;
    EXPECT_EQ(refused.err.find('\n'), refused.err.size() - 1) << refused.err;
    EXPECT_EQ(refused.out, "");
  }
  EXPECT_FALSE(read_text(home + "/" + CLAUDE));

  // status --json under that HOME: every line is JSON, and says where bytes were replaced.
  options.args = {"install", "--hook", VELMAR_HOOK_BIN, "cursor"};
  ASSERT_EQ(testing_support::run_binary(VELMAR_WIRE_BIN, options).exit_status, 0);
  options.args = {"status", "--json"};
  const RunResult status = testing_support::run_binary(VELMAR_WIRE_BIN, options);
  std::istringstream lines(status.out);
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    auto parsed = velmar_protocol::parse(line);
    ASSERT_TRUE(parsed) << line;
    const Value& object = parsed.value();
    // An agent without a settings file of its own has no path to show here, so the value need not
    // be a string.
    if (object.find("file")->is_string()) {
      // Each bad byte becomes one replacement character, so two of them stand where the two bytes
      // were. The path shown is then not the real one, which is why not_utf8 names the member.
      EXPECT_NE(object.find("file")->as_string().find("/h\uFFFD\uFFFDo/"), std::string::npos);
      EXPECT_EQ(*object.pointer("/not_utf8/0"), Value("file")) << line;
    }
    EXPECT_EQ(*object.pointer("/socket/path"), Value(dir.path() + "/h\uFFFD\uFFFDo/nobody.sock"));
  }
  // One line for each agent; the loop alone would also pass on empty output.
  EXPECT_EQ(count, 9);
}

}  // namespace
}  // namespace wire

namespace wire {
namespace {

// The line check prints for one event.
std::string check_line(const std::string& out, const std::string& event) {
  // The newline, the two spaces and the colon tie the match to a whole event name, so "Stop" does
  // not find the line of "SubagentStop". An event with no line gives an empty string.
  const std::size_t at = out.find("\n  " + event + ": ");
  if (at == std::string::npos) return {};
  // Starts after the newline that was matched and ends before the next one. If the line is the
  // last and has no newline, the length is larger than what is left and substr stops at the end.
  return out.substr(at + 1, out.find('\n', at + 1) - at - 1);
}

// Eight entries under eight events, each with a fate of its own: one works, six of ours break in
// different ways, and one belongs to another tool. Check has to run the commands as an agent would
// and tell apart whether the hook ran, whether the event arrived and whether an answer came back.
TEST(WireCli, CheckRunsEachEntryAndReportsEveryWayTheWiringBreaks) {
  Home home;
  const std::string bin = home.file("bin");
  const std::string hook = bin + "/velmar-hook";
  copy_hook(hook);
  copy_hook(bin + "/velmar-hook-2");
  ::chmod((bin + "/velmar-hook-2").c_str(), 0644);
  // A wrapper that runs the hook without the agent's standard input.
  write_text(bin + "/velmar-hook-wrapper", "#!/bin/sh\nexec " + hook + " \"$@\" </dev/null\n");
  // One that hangs, with a child of its own: the check kills the whole group.
  write_text(bin + "/velmar-hook-slow",
             "#!/bin/sh\nsleep 60 &\necho $! > " + home.file("slow.pid") + "\nwait\n");
  // Another tool's hook, which the check must not run.
  write_text(bin + "/other-tool", "#!/bin/sh\ntouch " + home.file("other-tool-ran") + "\n");
  for (const char* name : {"velmar-hook-wrapper", "velmar-hook-slow", "other-tool"}) {
    ::chmod((bin + "/" + name).c_str(), 0755);
  }
  // Where a prefix points: the check sends nothing there.
  testing_support::FakePeer elsewhere([](int) {});

  const auto entry = [](const std::string& event, const std::string& command) {
    // The handler is built as a value and then written out, so that quotes in a command, such as
    // the single one of the Stop entry, are escaped properly. The event name goes in as it is.
    Value handler = velmar_protocol::Object{};
    handler.as_object().set("type", "command");
    handler.as_object().set("command", command);
    return "\"" + event + "\": [{\"hooks\": [" + velmar_protocol::to_compact(handler) + "]}]";
  };
  // The broken entries in turn: an unclosed quote, which is a syntax error to the shell; the wrong
  // agent's name; a socket set by a prefix; a wrapper that drops the input; a file without execute
  // permission; and a hook that never ends.
  const std::string settings =
      "{\"hooks\": {" + entry("SessionStart", hook + " claude SessionStart") + ", " +
      entry("Stop", "'" + hook + " claude Stop") + ", " +
      entry("Notification", hook + " cursor Notification") + ", " +
      entry("PreToolUse", "VELMAR_SOCKET=" + elsewhere.path() + " " + hook + " claude PreToolUse") +
      ", " + entry("PostToolUse", bin + "/velmar-hook-wrapper claude PostToolUse") + ", " +
      entry("SessionEnd", bin + "/velmar-hook-2 claude SessionEnd") + ", " +
      entry("SubagentStop", bin + "/velmar-hook-slow claude SubagentStop") + ", " +
      entry("UserPromptSubmit", bin + "/other-tool") + "}}";
  write_text(home.file(CLAUDE), settings);

  const auto started = std::chrono::steady_clock::now();
  const RunResult result = home.wire({"check"});
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(result.exit_status, 1) << result.out << result.err;
  struct Expect {
    const char* event;
    const char* says;
  };
  // Status 2 is the shell's for the unclosed quote, and 126 its status for a file that was found
  // but cannot be executed. The wrapper did run the hook, so only "arrived" and "answered" are no.
  const Expect expects[] = {
      {"SessionStart", "ran, arrived as claude SessionStart, answered"},
      {"Stop", "FAILED (ran: no, arrived: no, answered: no): it exited with status 2"},
      {"Notification",
       "(ran: yes, arrived: no, answered: yes): the event arrived as agent "
       "\"cursor\", not \"claude\""},
      {"PreToolUse",
       "(ran: no, arrived: no, answered: no): not run, and the event never "
       "arrives: the command sets VELMAR_SOCKET="},
      {"PostToolUse", "(ran: yes, arrived: no, answered: no): the event never arrived"},
      {"SessionEnd", "(ran: no, arrived: no, answered: no): it exited with status 126"},
      {"SubagentStop", "(ran: no, arrived: no, answered: no): it did not end within 5 s"},
  };
  for (const Expect& e : expects) {
    EXPECT_NE(check_line(result.out, e.event).find(e.says), std::string::npos) << e.event << ":\n"
                                                                               << result.out;
  }
  // The other tool's entry is left out of the report altogether, and the absent marker file shows
  // that it was not started either.
  EXPECT_EQ(check_line(result.out, "UserPromptSubmit"), "") << result.out;
  EXPECT_FALSE(read_text(home.file("other-tool-ran")));
  // The prefixed entry is reported without being run, so not even a connection may reach the
  // socket it names.
  EXPECT_EQ(elsewhere.accepted(), 0);
  // Seven of the eight entries are velmar-hook's, and only the one under SessionStart went all the
  // way through.
  EXPECT_NE(result.out.find("check: 1 of 7 entries"), std::string::npos) << result.out;
  // One run waited out its limit; the others took no such time.
  EXPECT_LT(took, std::chrono::seconds(30));
  // The hanging run's child went with it (gone, or a zombie waiting for its reaper).
  const std::string pid = read_text(home.file("slow.pid")).value_or("");
  ASSERT_FALSE(pid.empty());
  // A killed process may take a moment to go, so this looks up to 100 times, 20 ms apart, for
  // about 2 seconds in all. The child sleeps for 60 seconds, so it would still be found running if
  // only the shell above it had been killed.
  for (int i = 0; i < 100; ++i) {
    const std::string stat =
        read_text("/proc/" + pid.substr(0, pid.find('\n')) + "/stat").value_or("0 (x) Z");
    // The state letter comes two characters after the last ")" of the stat line. The last one is
    // searched for because the program's name in parentheses may contain one itself. When the
    // process has gone, the fallback text "0 (x) Z" gives Z, so both endings are accepted.
    if (stat[stat.rfind(')') + 2] == 'Z') break;
    ASSERT_LT(i, 99) << "the hanging run's child still runs: " << stat;
    ::usleep(20000);
  }
}

// An exit status of 0 is a claim that the wiring works, so check must not give it when there was
// nothing to run.
TEST(WireCli, CheckPassesOnlyWhenEveryEntryWentThrough) {
  Home home;
  const RunResult nothing = home.wire({"check"});
  EXPECT_EQ(nothing.exit_status, 1);
  EXPECT_NE(nothing.out.find("nothing of velmar-hook's is wired"), std::string::npos);
  ASSERT_EQ(home.install("cursor").exit_status, 0);
  ASSERT_EQ(home.install("opencode").exit_status, 0);
  const RunResult wired = home.wire({"check"});
  EXPECT_EQ(wired.exit_status, 0) << wired.out;
  // Cursor has 10 entries, as the status test counts them, and the opencode plugin's 6 make up the
  // rest. The plugin is not a list of commands in a settings file, yet its events are checked too.
  EXPECT_NE(wired.out.find("check: 16 of 16 entries"), std::string::npos) << wired.out;
  // A named agent that is not wired is not proven.
  EXPECT_EQ(home.wire({"check", "cursor", "claude"}).exit_status, 1);
}

}  // namespace
}  // namespace wire
