// The shell completions, run in bash, zsh and fish: what each offers at each place of a
// command line, against the programs' own tables (velmar-wire's agents and their events,
// the options of velmar-monitor and velmar-wire).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agents.h"
#include "cli.h"
#include "options.h"
#include "testing/run_binary.h"

namespace {

using Words = std::set<std::string>;

const std::string DIR = VELMAR_COMPLETIONS_DIR;

// ctl's requests, as velmar-hook(1) lists them.
const Words CTL = {"snapshot", "answer", "hand-back", "send", "stop"};

template <typename Names>
Words words(const Names& names) {
  Words set;
  for (std::string_view name : names) set.emplace(name);
  return set;
}

Words agent_names() {
  Words set;
  for (const wire::Agent& agent : wire::agents()) set.emplace(agent.name);
  return set;
}

// The events velmar-hook takes after an agent: those velmar-wire wires, and for
// Antigravity those of both reported shapes.
Words events_of(const wire::Agent& agent) {
  Words set;
  for (const wire::Event& event : agent.events) set.emplace(event.name);
  if (agent.name == "antigravity") {
    for (const wire::Event& event : wire::antigravity_named_events()) set.emplace(event.name);
  }
  return set;
}

Words all_events() {
  Words set;
  for (const wire::Agent& agent : wire::agents()) set.merge(events_of(agent));
  return set;
}

// A command line up to the word being completed (the last, maybe empty), and what the
// completion must offer there.
struct Case {
  std::vector<std::string> line;
  Words offered;
};

std::vector<Case> cases() {
  std::vector<Case> all;
  Words hook_first = agent_names();
  hook_first.insert("ctl");
  all.push_back({{"velmar-hook", ""}, hook_first});
  for (const wire::Agent& agent : wire::agents()) {
    all.push_back({{"velmar-hook", std::string(agent.name), ""}, events_of(agent)});
  }
  all.push_back({{"velmar-hook", "ctl", ""}, CTL});

  all.push_back({{"velmar-monitor", "--"}, words(monitor::OPTION_NAMES)});
  all.push_back({{"velmar-monitor", "--json", "--agent", ""}, words(monitor::AGENT_NAMES)});
  all.push_back({{"velmar-monitor", "--event", ""}, all_events()});
  all.push_back({{"velmar-monitor", "--color", ""}, {"auto", "always", "never"}});
  all.push_back({{"velmar-monitor", "--ask-default", ""}, {"none", "deny"}});

  all.push_back({{"velmar-wire", ""}, words(wire::COMMANDS)});
  all.push_back({{"velmar-wire", "--"}, {"--help", "--version"}});
  for (std::string_view command : wire::COMMANDS) {
    all.push_back({{"velmar-wire", std::string(command), ""}, agent_names()});
  }
  // After options and their values, the command is still found.
  all.push_back(
      {{"velmar-wire", "install", "--hook", "/opt/velmar-hook", "--dry-run", ""}, agent_names()});
  all.push_back({{"velmar-wire", "status", "--"}, {"--json", "--hook", "--project"}});
  all.push_back({{"velmar-wire", "check", "--"}, {"--hook", "--project"}});
  all.push_back({{"velmar-wire", "install", "claude", "--"}, {"--hook", "--dry-run", "--project"}});
  all.push_back({{"velmar-wire", "remove", "--"}, {"--hook", "--dry-run", "--project"}});
  all.push_back({{"velmar-wire", "print", "--"}, {"--hook"}});
  return all;
}

// Every option the completions offer is one the program takes.
TEST(Completions, OfferOnlyOptionsTheProgramsTake) {
  const Words monitor_options = words(monitor::OPTION_NAMES);
  const Words wire_options = words(wire::OPTION_NAMES);
  for (const Case& c : cases()) {
    for (const std::string& word : c.offered) {
      if (!word.starts_with("-")) continue;
      const Words& known = c.line[0] == "velmar-monitor" ? monitor_options : wire_options;
      EXPECT_TRUE(known.contains(word)) << word;
    }
  }
}

std::string shell_word(const std::string& word) {
  std::string text = "'";
  for (char c : word) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return text + "'";
}

// The words for a shell's array, each quoted.
std::string joined(const std::vector<std::string>& line) {
  std::string text;
  for (const std::string& word : line) text += (text.empty() ? "" : " ") + shell_word(word);
  return text;
}

bool installed(const std::string& shell) {
  const char* path = std::getenv("PATH");
  std::string_view folders = path == nullptr ? "/usr/bin:/bin" : path;
  while (true) {
    const std::size_t colon = folders.find(':');
    const std::string candidate = std::string(folders.substr(0, colon)) + "/" + shell;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) return false;
    folders.remove_prefix(colon + 1);
  }
}

// The line between two cases' words in a shell's output.
constexpr std::string_view END = "--end-of-case--";

// Runs the script, which prints each case's words one a line, END after each, and gives
// each case's words (fish's descriptions, after a tab, left out).
std::vector<Words> offered(const std::string& shell, const std::string& script) {
  testing_support::RunOptions options;
  options.args = {shell};
  if (shell == "bash") options.args.insert(options.args.end(), {"--norc", "--noprofile"});
  if (shell == "zsh") options.args.push_back("-f");
  if (shell == "fish") options.args.push_back("--no-config");
  options.args.insert(options.args.end(), {"-c", script});
  options.timeout = std::chrono::seconds(60);
  const testing_support::RunResult run = testing_support::run_binary("/usr/bin/env", options);
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  std::vector<Words> all(1);
  std::size_t start = 0;
  while (start < run.out.size()) {
    const std::size_t end = run.out.find('\n', start);
    std::string line = run.out.substr(start, end - start);
    line = line.substr(0, line.find('\t'));
    if (line == END) {
      all.emplace_back();
    } else if (!line.empty()) {
      all.back().insert(line);
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  all.pop_back();  // after the last END
  return all;
}

// Each case's words against what the shell offered for it.
void expect_offered(const std::vector<Words>& got) {
  const std::vector<Case> all = cases();
  ASSERT_EQ(got.size(), all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(joined(all[i].line));
    EXPECT_EQ(got[i], all[i].offered);
  }
}

// bash: the function that `complete` names for the program, called with COMP_WORDS and
// COMP_CWORD set.
TEST(Completions, Bash) {
  if (!installed("bash")) GTEST_SKIP() << "bash is not installed";
  // Each program's function in a variable of its own (bash 3, as macOS has, has no maps).
  const auto variable = [](std::string program) {
    for (char& c : program) c = c == '-' ? '_' : c;
    return "function_" + program;
  };
  std::string script;
  for (const std::string program : {"velmar-hook", "velmar-monitor", "velmar-wire"}) {
    script += "source " + shell_word(DIR + "/bash/" + program) + " || exit 1\n" +
              "spec=$(complete -p " + program + ") || exit 1\n" + "spec=${spec#* -F }; " +
              variable(program) + "=${spec%% *}\n";
  }
  for (const Case& c : cases()) {
    script += "COMP_WORDS=(" + joined(c.line) +
              "); COMP_CWORD=" + std::to_string(c.line.size() - 1) + "; COMPREPLY=()\n" + "\"$" +
              variable(c.line.front()) + "\"\n" + "printf '%s\\n' \"${COMPREPLY[@]}\"; echo " +
              std::string(END) + "\n";
  }
  expect_offered(offered("bash", script));
}

// zsh: each file registers its program with compinit, and its function, called with words
// and CURRENT set, adds these words (compadd records them).
TEST(Completions, Zsh) {
  if (!installed("zsh")) GTEST_SKIP() << "zsh is not installed (scripts/setup installs it)";
  const std::string path = "fpath=(" + shell_word(DIR + "/zsh") + " $fpath)\n";
  const std::vector<Words> registered =
      offered("zsh", path +
                         // Of the system's own folders only the one with compinit, which
                         // is all it needs to read ours.
                         "fpath=($fpath[1] ${^fpath[2,-1]}/compinit(N:h))\n"
                         "autoload -Uz compinit && compinit -u -D && print -l -- "
                         "\"$_comps[velmar-hook]\" \"$_comps[velmar-monitor]\" "
                         "\"$_comps[velmar-wire]\" " +
                         std::string(END));
  EXPECT_EQ(registered, (std::vector<Words>{{"_velmar-hook", "_velmar-monitor", "_velmar-wire"}}));

  std::string script = path + "compadd() { [[ $1 == -- ]] && shift; print -rl -- \"$@\" }\n";
  for (const Case& c : cases()) {
    const std::string function = "_" + c.line.front();
    script += "(autoload -Uz " + function + " && words=(" + joined(c.line) +
              ") && CURRENT=" + std::to_string(c.line.size()) + " && " + function +
              ") || exit 1; echo " + std::string(END) + "\n";
  }
  expect_offered(offered("zsh", script));
}

// fish: `complete -C` on the command line, as fish itself completes it.
TEST(Completions, Fish) {
  if (!installed("fish")) GTEST_SKIP() << "fish is not installed (scripts/setup installs it)";
  std::string script;
  for (const std::string program : {"velmar-hook", "velmar-monitor", "velmar-wire"}) {
    script += "source " + shell_word(DIR + "/fish/" + program + ".fish") + "; or exit 1\n";
  }
  for (const Case& c : cases()) {
    std::string line;
    for (const std::string& word : c.line) line += (line.empty() ? "" : " ") + word;
    script += "complete -C " + shell_word(line) + "; echo " + std::string(END) + "\n";
  }
  expect_offered(offered("fish", script));
}

}  // namespace
