// velmar-wire's commands over the agents' settings files.
#include "cli.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents.h"
#include "check.h"
#include "self_path.h"
#include "settings_file.h"
#include "socket_probe.h"
#include "strict_json.h"
#include "unified_diff.h"
#include "user_switch.h"
#include "utf8_text.h"
#include "velmar_cli/shown_path.h"
#include "velmar_cli/usage_error.h"
#include "velmar_posix/write_all.h"
#include "velmar_protocol/json.h"
#include "velmar_protocol/socket_path.h"
#include "version.h"
#include "wiring.h"

namespace wire {
namespace {

using velmar_protocol::Object;
using velmar_protocol::Value;

// Carries out velmar-wire's commands on the agents' settings files. run() parses the arguments,
// settles the folder and the hook's path, and passes each named agent to the command. install and
// remove describe their work as a planner, which turns the file as read into a Change; apply()
// carries that out and plans again if the file changed in the meantime. status and check both
// start from inspect(), which gathers a Report per agent. Exit status 0 means done, 1 a refusal or
// a problem found, and 2 arguments or surroundings that cannot be worked with.
constexpr std::string_view USAGE =
    "Usage: velmar-wire status [--json] [--hook PATH] [--project DIR] [AGENT...]\n"
    "       velmar-wire install [--hook PATH] [--dry-run] [--project DIR] AGENT...\n"
    "       velmar-wire remove [--hook PATH] [--dry-run] [--project DIR] AGENT...\n"
    "       velmar-wire check [--hook PATH] [--project DIR] [AGENT...]\n"
    "       velmar-wire print AGENT [--hook PATH]\n"
    "       velmar-wire --version | --help\n"
    "Agents: claude codex cursor gemini copilot opencode antigravity grok t3\n";

// Attempts at a file that keeps changing between reading and writing.
constexpr int MAX_ATTEMPTS = 5;
// How long status waits for the application's socket to accept.
constexpr std::chrono::milliseconds PROBE_WAIT{500};
// How long check gives one run of an entry: the hook itself needs at most 1.3 s against a
// listener that answers at once.
constexpr std::chrono::milliseconds CHECK_LIMIT{5000};

// A failed write is ignored: the exit status tells how the command went, not whether its output
// was read.
void out(std::string_view text) { (void)velmar_posix::write_all(STDOUT_FILENO, text); }
void err(std::string_view text) { (void)velmar_posix::write_all(STDERR_FILENO, text); }

struct Options {
  std::string command;
  std::vector<const Agent*> agents;
  // Made absolute by run() before a command uses it.
  std::string hook;
  // Tells a path from the command line from the default that run() puts into hook afterwards.
  bool hook_given = false;
  bool dry_run = false;
  bool json = false;
  // Empty means the files below the home folder; otherwise an absolute path.
  std::string project;
  bool every_agent = false;  // none named: all of them
};

int usage_error(std::string_view message) {
  err(velmar_cli::error_line("velmar-wire", message));
  return 2;
}

// The agents find their files under HOME, and so does velmar-wire.
std::string home_folder() {
  // An unset HOME becomes an empty string, which run() refuses unless a project is given or the
  // command is print.
  const char* home = std::getenv("HOME");
  return home == nullptr ? std::string() : std::string(home);
}

// Normalizes by text alone, without resolving links: in /work, "a/../b" becomes "/work/b" and a
// link in the path stays a link. When the current folder cannot be found, the path comes back as
// it was.
std::string absolute(const std::string& path) {
  std::error_code error;
  std::filesystem::path made = std::filesystem::absolute(path, error);
  if (error) return path;
  return made.lexically_normal().string();
}

// The velmar-hook beside this program, as it was started: through the folder it was run
// from (a stable link such as Homebrew's bin/ stays), else where the executable really is.
std::string default_hook(const char* argv0) {
  std::string self = argv0 == nullptr ? "" : argv0;
  // A name without a slash was found by the shell through PATH, so the same search is repeated
  // here.
  if (self.find('/') == std::string::npos) {
    std::string found;
    const char* path = std::getenv("PATH");
    std::string_view folders = path == nullptr ? "" : path;
    while (found.empty() && !self.empty()) {
      const std::size_t colon = folders.find(':');
      std::string folder(folders.substr(0, colon));
      // An empty field in PATH stands for the current folder.
      if (folder.empty()) folder = ".";
      const std::string candidate = folder + "/" + self;
      if (::access(candidate.c_str(), X_OK) == 0) found = candidate;
      // Without a further colon this was the last folder; the name is then still unfound unless
      // the line above took it.
      if (colon == std::string_view::npos) break;
      folders.remove_prefix(colon + 1);
    }
    // Still empty when the search found nothing, which leads to the lookup of the running
    // executable below.
    self = found;
  }
  if (self.empty()) self = executable_path();
  if (self.empty()) return {};
  self = absolute(self);
  // Keeps the slash: "/usr/local/bin/velmar-wire" gives "/usr/local/bin/" and then "velmar-hook".
  // Whether that file exists is not looked at here; install does so before it writes.
  return self.substr(0, self.rfind('/') + 1) + "velmar-hook";
}

PathState probe_path(const std::string& path) {
  struct stat st;
  // stat follows links, so a link is judged by its target, and a dangling one counts as missing.
  if (::stat(path.c_str(), &st) != 0) return PathState::kMissing;
  if (!S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0) return PathState::kNotExecutable;
  return PathState::kExecutable;
}

// A project, when given, takes the place of the home folder; the two are not combined.
std::string settings_path(const Agent& agent, const Options& options, const std::string& home) {
  if (!options.project.empty()) return options.project + "/" + std::string(agent.project_file);
  return home + "/" + std::string(agent.home_file);
}

// For people: the home folder shown as ~.
std::string shown(const std::string& path, const std::string& home) {
  return velmar_cli::shown_path(path, home);
}

std::string print_snippets(const Agent& agent, const std::string& hook) {
  std::string text;
  const std::vector<std::string> all = snippets(agent, hook);
  // A line feed goes between snippets, not before the first.
  for (std::size_t i = 0; i < all.size(); ++i) text += (i == 0 ? "" : "\n") + all[i];
  return text;
}

// A file velmar-wire will not touch: why, and what to add by hand.
void refuse(const Agent& agent, const std::string& path, const std::string& why,
            const std::string& hook, bool show_snippet) {
  // The reason goes to standard error and the snippet to standard output, so the snippet can be
  // redirected into a file by itself.
  err("velmar-wire: " + std::string(agent.name) + ": " + path + ": " + why +
      "\nvelmar-wire: nothing changed" + (show_snippet ? "; add this by hand:\n" : "\n"));
  if (show_snippet) out(print_snippets(agent, hook));
}

std::string lead(const Agent& agent) { return std::string(agent.name) + ": "; }

// --- install and remove ------------------------------------------------------------------

// One change to one file: the new text for it, or its deletion, given what was read. The
// error refuses the file; nothing means there is nothing to change.
struct Change {
  // When set, text is not used.
  bool delete_file = false;
  std::string text;
  std::string done;  // what to say once it is made
  // A copy of the original is kept unless all it held was velmar-wire's own.
  bool keep_copy = true;
};
using Planner =
    std::function<velmar_protocol::Result<std::optional<Change>, std::string>(const FileSnapshot&)>;

// Reads, plans, and writes (or shows) the change, again from the start when the file
// changed in between. 0 or 1.
int apply(const Agent& agent, const std::string& path, const Options& options,
          const std::string& home, const Planner& plan, const std::string& unchanged,
          bool snippet_on_refusal) {
  for (int attempt = 0; attempt < MAX_ATTEMPTS; ++attempt) {
    auto snapshot = read_file(path);
    if (!snapshot) {
      refuse(agent, shown(path, home), snapshot.error(), options.hook, snippet_on_refusal);
      return 1;
    }
    const FileSnapshot& before = snapshot.value();
    auto change = plan(before);
    if (!change) {
      refuse(agent, shown(path, home), change.error(), options.hook, snippet_on_refusal);
      return 1;
    }
    if (!change.value()) {
      // With unchanged as "already wired" this reads "claude: already wired in
      // ~/.claude/settings.json; nothing changed".
      out(lead(agent) + unchanged + " in " + shown(path, home) + "; nothing changed\n");
      return 0;
    }
    const Change& made = *change.value();
    if (options.dry_run) {
      // A file to be created or deleted has /dev/null as its other side, as diff tools expect.
      // Returning here is what keeps a dry run from writing.
      out(unified_diff(before.exists ? before.bytes : "", made.delete_file ? "" : made.text,
                       before.exists ? path : "/dev/null", made.delete_file ? "/dev/null" : path));
      return 0;
    }
    auto written =
        made.delete_file ? delete_file(before) : replace_file(before, made.text, made.keep_copy);
    if (!written) {
      refuse(agent, shown(path, home), written.error(), options.hook, snippet_on_refusal);
      return 1;
    }
    // The change was planned from bytes that are no longer in the file; writing it would undo what
    // someone else just saved, so the whole round starts again.
    if (written.value().outcome == Outcome::kChangedMeanwhile) continue;
    std::string said = lead(agent) + made.done + " " + shown(path, home);
    // The settings may be a link, for instance into a folder of dotfiles, so the message names the
    // file that was really changed.
    if (before.target != before.path)
      said += " (through its link to " + shown(before.target, home) + ")";
    if (!written.value().backup.empty()) {
      said += "; the original is kept in " + shown(written.value().backup, home);
    }
    out(said + "\n");
    return 0;
  }
  err("velmar-wire: " + std::string(agent.name) + ": " + shown(path, home) +
      " kept changing while velmar-wire wrote it; nothing changed: try again\n");
  return 1;
}

// Agents without hooks, with an unverified format or with a plugin are settled in the switch; the
// remaining shapes share the JSON merge below it.
int install_agent(const Agent& agent, const Options& options, const std::string& home) {
  const std::string path = settings_path(agent, options, home);
  switch (agent.shape) {
    case Shape::kNone:
      err(lead(agent) +
          "T3 Code has no hooks of its own: wire the agents it runs (codex, claude, "
          "cursor, grok, opencode) under their own names\n");
      // Nothing was asked for that could fail, so this counts as success, while the unverified
      // format below returns 1 because the user still has work to do.
      return 0;
    case Shape::kUnverified:
      err(lead(agent) +
          "nothing written: Antigravity's hook format is unverified, and two shapes "
          "are reported for different agy versions. Check which one your agy reads, and whether "
          "a PreToolUse hook without a decision blocks its tools, then add one by hand to " +
          shown(path, home) + ":\n");
      out(print_snippets(agent, options.hook));
      return 1;
    case Shape::kPlugin: {
      // The path put into the text is the short one, not the absolute one. remove and status build
      // the same text again and compare it byte for byte, so all three must choose this path
      // alike.
      const std::string text =
          plugin_text(options.hook, options.project.empty() ? "~/" + std::string(agent.home_file)
                                                            : std::string(agent.project_file));
      return apply(
          agent, path, options, home,
          [&](const FileSnapshot& before)
              -> velmar_protocol::Result<std::optional<Change>, std::string> {
            // A file without the marker belongs to someone else, and installing would overwrite it
            // whole.
            if (before.exists && !is_our_plugin(before.bytes)) {
              return velmar_protocol::fail(
                  std::string("a plugin that velmar-wire did not write (it has no line \"") +
                  std::string(PLUGIN_MARKER) + "\"); move it away to install");
            }
            if (before.exists && before.bytes == text) return std::optional<Change>();
            return std::optional<Change>(Change{false, text, "wrote the plugin"});
          },
          "the plugin is up to date", true);
    }
    default: break;
  }
  // Lives outside the plan because it is printed once apply has returned; the plan clears it, so a
  // second attempt does not repeat the lines of the first.
  std::string warning;
  const int status = apply(
      agent, path, options, home,
      [&](const FileSnapshot& before)
          -> velmar_protocol::Result<std::optional<Change>, std::string> {
        // A missing file is treated as an empty object, so that install adds to it like to any
        // other.
        Value settings = Object{};
        if (before.exists) {
          auto parsed = strict_parse(before.bytes);
          // Text that does not parse is refused and not replaced, as a rewrite would lose what the
          // user has in it.
          if (!parsed) return velmar_protocol::fail(parsed.error());
          settings = std::move(parsed.value());
        }
        // No copy of a file that only install wrote: remove then still knows it as install's.
        const bool installs_own =
            before.exists && only_install_wrote(agent, before.bytes,
                                                find_entries(settings, HookProgram(options.hook)));
        // This edits settings in place, so the question above, whether install alone wrote the
        // file, has to be answered before it.
        auto changed = install(agent, options.hook, settings);
        if (!changed) return velmar_protocol::fail(changed.error());
        warning.clear();
        // The check looks at the settings as they will be, and it runs before the test for no
        // change, so an entry that is already wired still has its problems reported.
        for (const Finding& finding : check_entries(
                 agent, settings, find_entries(settings, HookProgram(options.hook)), probe_path)) {
          if (finding.severity == Finding::Severity::kProblem)
            warning += "  problem: " + finding.text + "\n";
        }
        // Only an existing file can be left as it is; a missing one goes on to be written.
        if (before.exists && !changed.value()) return std::optional<Change>();
        return std::optional<Change>(
            Change{false, settings_text(settings), "wired in", !installs_own});
      },
      "already wired", true);
  // A dry run leaves this out, since nothing was installed.
  if (!warning.empty() && !options.dry_run) err(lead(agent) + "after install:\n" + warning);
  if (status == 0 && agent.name == "codex" && !options.dry_run) {
    out(lead(agent) +
        "open /hooks in Codex and trust the hooks: Codex skips new or changed hooks "
        "until then\n");
  }
  return status;
}

int remove_agent(const Agent& agent, const Options& options, const std::string& home) {
  const std::string path = settings_path(agent, options, home);
  switch (agent.shape) {
    case Shape::kNone:
      err(lead(agent) + "T3 Code has no hooks of its own: nothing to remove\n");
      return 0;
    case Shape::kUnverified: {
      auto snapshot = read_file(path);
      if (snapshot && snapshot.value().exists) {
        auto parsed = strict_parse(snapshot.value().bytes);
        // A file that cannot be parsed may still hold entries, so it gets the same advice as one
        // where some were found.
        if (!parsed || !find_entries(parsed.value(), HookProgram(options.hook)).empty()) {
          err(lead(agent) +
              "velmar-wire does not write Antigravity's file; take the velmar-hook "
              "entries out of " +
              shown(path, home) + " by hand\n");
          return 1;
        }
      }
      out(lead(agent) + "no velmar-hook entries in " + shown(path, home) + "; nothing changed\n");
      return 0;
    }
    case Shape::kPlugin:
      return apply(
          agent, path, options, home,
          [&](const FileSnapshot& before)
              -> velmar_protocol::Result<std::optional<Change>, std::string> {
            // No file means no plugin: there is nothing to change, and that is no error.
            if (!before.exists) return std::optional<Change>();
            if (!is_our_plugin(before.bytes)) {
              return velmar_protocol::fail(
                  std::string("a plugin that velmar-wire did not write; delete it by hand"));
            }
            // Only a plugin exactly as velmar-wire writes it, for whichever hook, is deleted.
            const std::optional<std::string> hook = plugin_hook_path(before.bytes);
            // The text is built again from the hook path found in the file, not from the current
            // one, so a plugin installed for another velmar-hook can still be removed. Both forms
            // of the path are tried because the file does not say whether it was written for the
            // home folder or a project.
            const bool as_written =
                hook && (before.bytes == plugin_text(*hook, "~/" + std::string(agent.home_file)) ||
                         before.bytes == plugin_text(*hook, agent.project_file));
            if (!as_written) {
              return velmar_protocol::fail(
                  "the plugin was changed after velmar-wire wrote it, so it may hold code of "
                  "your own; it stays: delete " +
                  path + " by hand, or keep what is yours and take out what runs velmar-hook");
            }
            // No copy is kept when a file is deleted; the byte comparison above is what shows that
            // nothing of the user's is lost.
            return std::optional<Change>(Change{true, {}, "deleted the plugin"});
          },
          "no plugin of velmar-wire's", false);
    default: break;
  }
  return apply(
      agent, path, options, home,
      [&](const FileSnapshot& before)
          -> velmar_protocol::Result<std::optional<Change>, std::string> {
        if (!before.exists) return std::optional<Change>();
        auto parsed = strict_parse(before.bytes);
        if (!parsed) return velmar_protocol::fail(parsed.error());
        // A copy, because the original is needed twice below: to see whether anything changed and
        // to tell who wrote the file.
        Value settings = parsed.value();
        const HookProgram ours(options.hook);
        const bool nothing_left = remove(agent, settings, ours);
        // Compares values, not text, so a file whose only difference would be its layout is left
        // alone.
        if (settings == parsed.value()) return std::optional<Change>();
        // A file install created: its text is all install's, and no copy of an original
        // stands beside it (install keeps one when its first change is to a file that was
        // there before).
        struct stat copy;
        // lstat does not follow links, so even a dangling link at the backup path counts as a
        // copy. If a copy exists, the file was there before install and must not be deleted as
        // install's own.
        const bool created =
            only_install_wrote(agent, before.bytes, find_entries(parsed.value(), ours)) &&
            ::lstat(backup_path(before.target).c_str(), &copy) != 0;
        // A file named for velmar alone goes once it is empty of entries; a shared settings file
        // goes only if install created it.
        if ((agent.own_file && nothing_left) || created) {
          return std::optional<Change>(Change{true, {}, "took out the wiring: deleted"});
        }
        // If nothing but the wiring was in the file, a copy would preserve nothing of the user's,
        // so none is made.
        return std::optional<Change>(
            Change{false, settings_text(settings), "took out the wiring from", !nothing_left});
      },
      "no velmar-hook entries", false);
}

// --- status --------------------------------------------------------------------------------

struct Report {
  // Points into the static table, so it is never null and outlives the report.
  const Agent* agent;
  // Stays empty for an agent without hooks of its own; status then shows no path.
  std::string file;
  bool exists = false;
  // The velmar-hook entries found; empty is what status and check take as not wired.
  std::vector<HookEntry> entries;
  std::vector<Finding> findings;
};

// Reads one agent's file and collects entries and findings without writing. A file that cannot be
// read or parsed ends up as a problem in the report and not as an error, so the other agents are
// still reported.
Report inspect(const Agent& agent, const Options& options, const std::string& home) {
  Report report{&agent, {}, false, {}, {}};
  const auto problem = [&](std::string text) {
    report.findings.push_back({Finding::Severity::kProblem, std::move(text)});
  };
  if (agent.shape == Shape::kNone) {
    report.findings.push_back({Finding::Severity::kNote,
                               "no hooks of its own: the agents it runs are wired under their own "
                               "names"});
    return report;
  }
  report.file = settings_path(agent, options, home);
  auto snapshot = read_file(report.file);
  if (!snapshot) {
    problem(snapshot.error());
    return report;
  }
  report.exists = snapshot.value().exists;
  if (!report.exists) {
    if (agent.shape == Shape::kUnverified) {
      // For the unverified format the check runs even without a file, on an empty object, so that
      // its findings are still shown.
      report.findings = check_entries(agent, Value(Object{}), {}, probe_path);
    }
    return report;
  }
  const std::string& bytes = snapshot.value().bytes;
  if (agent.shape == Shape::kPlugin) {
    if (!is_our_plugin(bytes)) {
      report.findings.push_back(
          {Finding::Severity::kNote, "a plugin that velmar-wire did not write"});
      return report;
    }
    const std::optional<std::string> hook = plugin_hook_path(bytes);
    for (const Event& event : agent.events) {
      HookEntry entry;
      entry.key = std::string(event.name);
      // The plugin holds no separate entries, so one is made up for each event in the table, in
      // the form "<hook> opencode <event>". A path that cannot be read shows as "?".
      entry.command = (hook ? *hook : std::string("?")) + " opencode " + entry.key;
      entry.words = std::vector<std::string>{hook ? *hook : "", "opencode", entry.key};
      report.entries.push_back(std::move(entry));
    }
    if (!hook) {
      problem("the plugin names no velmar-hook path velmar-wire can read");
    } else {
      // The made-up entries share one hook path, so checking the first is enough and keeps the
      // same finding from being listed six times.
      report.findings = check_entries(agent, Value(Object{}), {report.entries.front()}, probe_path);
      // Notes are dropped here, so just the problems with the hook path remain.
      std::erase_if(report.findings,
                    [](const Finding& f) { return f.severity == Finding::Severity::kNote; });
      const std::string shown_path = options.project.empty() ? "~/" + std::string(agent.home_file)
                                                             : std::string(agent.project_file);
      // The same comparison that remove uses: it notices plugins from another version and ones
      // edited by hand alike.
      if (bytes != plugin_text(*hook, shown_path)) {
        problem(
            "the plugin is not the one this velmar-wire writes (an older one does not act on "
            "Velmar's decisions): velmar-wire install opencode rewrites it");
      }
    }
    return report;
  }
  auto parsed = strict_parse(bytes);
  if (!parsed) {
    problem(parsed.error() + "; velmar-wire cannot check or change this file");
    return report;
  }
  report.entries = find_entries(parsed.value(), HookProgram(options.hook));
  report.findings = check_entries(agent, parsed.value(), report.entries, probe_path);
  if (agent.shape != Shape::kUnverified) {
    // install is tried on a copy that is thrown away, so status can tell in advance that a merge
    // would be refused.
    Value trial = parsed.value();
    auto merged = install(agent, options.hook, trial);
    if (!merged) problem(merged.error() + ", so velmar-wire install cannot merge into it");
  }
  return report;
}

// The imports one agent makes of another's files, once both are wired.
void add_import_notes(std::vector<Report>& reports, const Options& options,
                      const std::string& home) {
  // Looks among the reports at hand first. With "status grok" the other agents are not among them,
  // so their files are inspected here and used for this answer alone. Both names asked for below
  // are in the table, so find_agent does not return null.
  const auto wired = [&](std::string_view name) {
    for (const Report& report : reports) {
      if (report.agent->name == name) return !report.entries.empty();
    }
    const Agent* agent = find_agent(name);
    return !inspect(*agent, options, home).entries.empty();
  };
  // These are notes, not problems, so they do not change the exit status, which is why they can be
  // added after the inspection.
  for (Report& report : reports) {
    if (report.entries.empty()) continue;
    const std::string_view name = report.agent->name;
    if ((name == "cursor" || name == "grok") && wired("claude")) {
      report.findings.push_back(
          {Finding::Severity::kNote,
           std::string(report.agent->title) +
               " also runs the claude entries of Claude Code's "
               "settings (its import of them is on by default): the hook passes those runs over, "
               "but each costs a process start; turn the import off"});
    }
    if (name == "grok" && wired("cursor")) {
      report.findings.push_back(
          {Finding::Severity::kNote,
           "Grok also runs Cursor's hooks by default, and those reach Velmar a second time, as "
           "cursor: turn off Grok's Cursor import (hooks = false for that vendor)"});
    }
  }
}

// These words are the "state" in the JSON output, so scripts may depend on them.
std::string socket_kind(SocketState::Kind kind) {
  switch (kind) {
    case SocketState::Kind::kAnswers: return "answers";
    case SocketState::Kind::kNoSocket: return "not-running";
    case SocketState::Kind::kRefused: return "refused";
    case SocketState::Kind::kBusy: return "busy";
    case SocketState::Kind::kOtherUser: return "other-user";
    case SocketState::Kind::kUnusable: return "unusable";
  }
  // Reached only by a value outside the enumeration; the switch has no default, so a compiler can
  // warn when a new kind is not handled.
  return "unusable";
}

// An application that is not running, refuses or is busy is an ordinary state, so status can still
// return 0 then.
bool socket_problem(SocketState::Kind kind) {
  return kind == SocketState::Kind::kOtherUser || kind == SocketState::Kind::kUnusable;
}

// Gathers all reports before printing, because the import notes depend on more than one agent.
// JSON gives one object per line and agent; the text form ends with a single line about the
// socket.
int status(const Options& options, const std::string& home) {
  std::vector<Report> reports;
  for (const Agent* agent : options.agents) reports.push_back(inspect(*agent, options, home));
  add_import_notes(reports, options, home);
  const std::string socket = velmar_protocol::socket_path();
  const bool from_variable = std::getenv("VELMAR_SOCKET") != nullptr;
  // Probed once for the whole run, so status waits at most this long however many agents are
  // listed.
  const SocketState state = probe_socket(socket, PROBE_WAIT);
  bool problems = socket_problem(state.kind);

  Object socket_json;
  socket_json.set("path", socket);
  socket_json.set("from", from_variable ? "VELMAR_SOCKET" : "default");
  socket_json.set("state", socket_kind(state.kind));
  socket_json.set("detail", state.detail);

  std::string text;
  std::string not_wired;  // with no agent named: those with nothing to show, on one line
  for (const Report& report : reports) {
    const Agent& agent = *report.agent;
    std::size_t problem_count = 0;
    for (const Finding& finding : report.findings) {
      if (finding.severity == Finding::Severity::kProblem) ++problem_count;
    }
    problems = problems || problem_count > 0;
    // Only a plain status of all agents shortens its list. JSON keeps a line for each agent, and
    // an agent that was named or has a problem gets its full section.
    if (options.every_agent && !options.json && report.entries.empty() && problem_count == 0) {
      not_wired += (not_wired.empty() ? "" : ", ") + std::string(agent.name);
      continue;
    }
    if (options.json) {
      Object line;
      line.set("agent", agent.name);
      line.set("title", agent.title);
      line.set("file", report.file.empty() ? Value() : Value(report.file));
      line.set("exists", report.exists);
      velmar_protocol::Array wired;
      for (const HookEntry& entry : report.entries) {
        Object item;
        item.set("event", entry.key);
        item.set("command", entry.command);
        Value timeout;
        // The timeout is parsed back from its text, so that it goes out as the JSON value it was
        // in the file and not as a string.
        if (!entry.timeout_text.empty())
          timeout = velmar_protocol::parse(entry.timeout_text).value();
        item.set("timeout", std::move(timeout));
        wired.push_back(std::move(item));
      }
      line.set("wired", std::move(wired));
      velmar_protocol::Array problem_list;
      velmar_protocol::Array notes;
      for (const Finding& finding : report.findings) {
        (finding.severity == Finding::Severity::kProblem ? problem_list : notes)
            .push_back(finding.text);
      }
      line.set("problems", std::move(problem_list));
      line.set("notes", std::move(notes));
      // Repeated in each object, so that one line can be used without the others; the closing
      // socket line is for the text form only.
      line.set("socket", socket_json);
      text += velmar_protocol::to_compact(utf8_members(std::move(line))) + "\n";
      continue;
    }
    text += std::string(agent.name) + " (" + std::string(agent.title) + ")";
    if (!report.file.empty()) text += ": " + shown(report.file, home);
    text += "\n";
    if (agent.shape != Shape::kNone) {
      if (!report.exists) {
        text += "  not wired: no such file\n";
      } else if (report.entries.empty() && problem_count == 0) {
        text += "  not wired: no velmar-hook entries\n";
      }
    }
    for (const HookEntry& entry : report.entries) {
      text += "  " + entry.key + ": " + entry.command;
      if (!entry.timeout_text.empty()) {
        text += " (timeout " + entry.timeout_text + " " + std::string(agent.timeout_unit) + ")";
      }
      text += "\n";
    }
    for (const Finding& finding : report.findings) {
      text += std::string(finding.severity == Finding::Severity::kProblem ? "  problem: "
                                                                          : "  note: ") +
              finding.text + "\n";
    }
  }
  if (!not_wired.empty()) {
    text += "not wired: " + not_wired + " (velmar-wire status AGENT tells more)\n";
  }
  if (!options.json) {
    text += "socket: " + (socket.empty() ? std::string("(none)") : socket) + " (" +
            (from_variable ? "from VELMAR_SOCKET" : "the default") + "): " + state.detail + "\n";
  }
  out(text);
  return problems ? 1 : 0;
}

// --- check -----------------------------------------------------------------------------------

int check(const Options& options, const std::string& home) {
  std::string folder = options.project;
  // The hooks run in the project given, or else in the folder velmar-wire was started from.
  if (folder.empty()) folder = absolute(".");
  std::string text;
  std::string not_wired;
  int runs = 0;
  int through = 0;
  for (const Agent* agent : options.agents) {
    const Report report = inspect(*agent, options, home);
    if (report.entries.empty()) {
      not_wired += (not_wired.empty() ? "" : ", ") + std::string(agent->name);
      continue;
    }
    text += std::string(agent->name) + " (" + std::string(agent->title) +
            "): " + shown(report.file, home) + "\n";
    for (const HookEntry& entry : report.entries) {
      // One entry after another, each with a listener of its own. The limit applies per entry, so
      // three that hang take about 15 s.
      const RunCheck result = check_entry(*agent, entry, folder, CHECK_LIMIT);
      ++runs;
      if (result.ok()) {
        ++through;
        text += "  " + entry.key + ": ran, arrived as " + std::string(agent->name) + " " +
                entry.key + ", answered\n";
      } else {
        text += "  " + entry.key + ": FAILED (ran: " + (result.ran ? "yes" : "no") +
                ", arrived: " + (result.arrived ? "yes" : "no") +
                ", answered: " + (result.answered ? "yes" : "no") + "): " + result.detail + "\n";
      }
    }
  }
  if (!not_wired.empty()) text += "not wired: " + not_wired + "\n";
  text += "check: " + std::to_string(through) + " of " + std::to_string(runs) +
          (runs == 1 ? " entry" : " entries") +
          " ran, delivered the event and gave the answer back";
  text += runs == 0 ? ": nothing of velmar-hook's is wired\n" : "\n";
  out(text);
  // Someone who named an agent expects it to be wired; when none was named, agents without entries
  // are ordinary.
  const bool named_unwired = !options.every_agent && !not_wired.empty();
  // No runs at all counts as a failure, since nothing was shown to work. If "check claude codex"
  // gets every claude entry through but codex has none, the result is still 1.
  return runs > 0 && through == runs && !named_unwired ? 0 : 1;
}

// Sorts the arguments into command, options and names first, then checks them against each other.
// It touches no settings file, so a wrong command line changes nothing.
velmar_protocol::Result<Options, std::string> parse(int argc, char** argv) {
  Options options;
  std::vector<std::string_view> names;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Moves i past the value, so the loop does not take it for a name or a command. At the end of
    // the line it gives nullptr.
    const auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    // The first word without a dash is the command, wherever it stands: "--json status claude" and
    // "status --json claude" mean the same.
    if (options.command.empty() && !arg.starts_with("-")) {
      options.command = arg;
    } else if (arg == "--hook") {
      const char* path = value();
      if (path == nullptr || *path == '\0')
        return velmar_protocol::fail(std::string("--hook needs a path"));
      options.hook = path;
      options.hook_given = true;
    } else if (arg == "--project") {
      const char* folder = value();
      if (folder == nullptr || *folder == '\0') {
        return velmar_protocol::fail(std::string("--project needs a folder"));
      }
      // Made absolute here because it is put in front of file names and also becomes the folder a
      // check changes to.
      options.project = absolute(folder);
    } else if (arg == "--dry-run") {
      options.dry_run = true;
    } else if (arg == "--json") {
      options.json = true;
    } else if (arg.starts_with("-")) {
      return velmar_protocol::fail(velmar_cli::unknown("option", arg, OPTION_NAMES));
    } else {
      names.push_back(arg);
    }
  }
  const std::string& command = options.command;
  // Checked after the loop, so an unknown option is reported before a missing or unknown command.
  if (std::find(std::begin(COMMANDS), std::end(COMMANDS), command) == std::end(COMMANDS)) {
    return velmar_protocol::fail(command.empty()
                                     ? std::string("no command")
                                     : velmar_cli::unknown("command", command, COMMANDS));
  }
  std::vector<std::string_view> agent_names;
  for (const Agent& agent : agents()) agent_names.push_back(agent.name);
  for (std::string_view name : names) {
    const Agent* agent = find_agent(name);
    if (agent == nullptr) {
      return velmar_protocol::fail(velmar_cli::unknown("agent", name, agent_names));
    }
    bool seen = false;
    // A name given twice is taken once, in the place where it first stood: "claude codex claude"
    // leaves claude and codex.
    for (const Agent* other : options.agents) seen = seen || other == agent;
    if (!seen) options.agents.push_back(agent);
  }
  if (options.hook_given && command != "install" && command != "print" && command != "status" &&
      command != "remove" && command != "check") {
    return velmar_protocol::fail(
        std::string("--hook is for install, remove, status, check and print"));
  }
  // A misplaced option is refused and not ignored, or someone could rely on an effect it does not
  // have.
  if (options.dry_run && command != "install" && command != "remove") {
    return velmar_protocol::fail(std::string("--dry-run is for install and remove"));
  }
  if (options.json && command != "status")
    return velmar_protocol::fail(std::string("--json is for status"));
  if (!options.project.empty() && command == "print") {
    return velmar_protocol::fail(std::string("--project is not for print"));
  }
  // Counts after duplicates are dropped, so "print claude claude" is accepted.
  if (command == "print" && options.agents.size() != 1) {
    return velmar_protocol::fail(std::string("print takes one agent"));
  }
  // Commands that change files need a name; they do not fall back to every agent as status and
  // check do.
  if ((command == "install" || command == "remove") && options.agents.empty()) {
    return velmar_protocol::fail(command + " needs an agent");
  }
  if ((command == "status" || command == "check") && options.agents.empty()) {
    options.every_agent = true;
    for (const Agent& agent : agents()) options.agents.push_back(&agent);
  }
  return options;
}

// The folder the files are in must exist, and root works in another user's folder as that
// user. 0, or the exit status of the one-line error given.
int settle_folder(const Options& options, const std::string& home) {
  struct stat st;
  // stat follows links, so a link to a folder will do.
  if (!options.project.empty() &&
      (::stat(options.project.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
    err("velmar-wire: --project " + options.project + ": no such folder\n");
    return 2;
  }
  // The project's owner counts when a project is given, since that is where the files are; HOME
  // plays no part in the choice then.
  auto acting = options.project.empty()
                    ? act_as_owner_of(home, "HOME (" + home + ")")
                    : act_as_owner_of(options.project, "the project folder " + options.project);
  if (!acting) {
    err("velmar-wire: " + acting.error() + "\n");
    return 2;
  }
  return 0;
}

}  // namespace

int run(int argc, char** argv) {
  // Looked for before anything is parsed, so help and version work beside a faulty command line
  // and without HOME.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      out(USAGE);
      return 0;
    }
    if (arg == "--version") {
      out("velmar-wire " + std::string(VERSION) + "\n");
      return 0;
    }
  }
  auto parsed = parse(argc, argv);
  if (!parsed) return usage_error(parsed.error());
  Options& options = parsed.value();
  const std::string home = home_folder();
  if (home.empty() && options.project.empty() && options.command != "print") {
    err("velmar-wire: HOME is not set, and the agents' files are found through it\n");
    return 2;
  }
  if (options.command != "print") {
    // Comes before the files and the hook's path are looked at, so that happens as the user
    // settled on.
    if (int status = settle_folder(options, home); status != 0) return status;
  }
  if (!options.hook_given) options.hook = default_hook(argc > 0 ? argv[0] : nullptr);
  // The path ends up in the agents' files, and hooks are not run from the folder velmar-wire was
  // started in, so a relative path would not lead back to the hook.
  options.hook = absolute(options.hook);
  // Only install and print put this path into text for the agents; the other commands can go on
  // with it.
  if ((options.command == "install" || options.command == "print") &&
      !velmar_protocol::is_valid_utf8(options.hook)) {
    err("velmar-wire: the hook path " + escape_bad_utf8(options.hook) +
        " is not UTF-8 (bytes shown as \\xNN), and the agents' files hold only UTF-8: put "
        "velmar-hook, or a link to it, in a folder whose path is UTF-8 and give that with "
        "--hook\n");
    return 2;
  }
  if (options.command == "print") {
    const Agent& agent = *options.agents.front();
    if (agent.shape == Shape::kNone) {
      err(lead(agent) +
          "T3 Code has no hooks of its own: wire the agents it runs (codex, claude, "
          "cursor, grok, opencode) under their own names\n");
      return 0;
    }
    out(print_snippets(agent, options.hook));
    return 0;
  }
  if (options.command == "status") return status(options, home);
  if (options.command == "check") return check(options, home);
  if (options.command == "install") {
    // Tested once before the first agent, so a wrong path leaves every file as it was. print skips
    // this, and remove has to work after velmar-hook itself is gone.
    switch (probe_path(options.hook)) {
      case PathState::kExecutable: break;
      case PathState::kMissing:
        err("velmar-wire: " + shown(options.hook, home) +
            " does not exist: give velmar-hook's path with --hook\n");
        return 2;
      case PathState::kNotExecutable:
        err("velmar-wire: " + shown(options.hook, home) +
            " is not an executable file: give velmar-hook's path "
            "with --hook\n");
        return 2;
    }
  }
  int result = 0;
  // A refusal for one agent does not stop the rest.
  for (const Agent* agent : options.agents) {
    const int one = options.command == "install" ? install_agent(*agent, options, home)
                                                 : remove_agent(*agent, options, home);
    // The worst result counts: with 0, 1 and 0 the exit status is 1.
    result = std::max(result, one);
  }
  return result;
}

}  // namespace wire
