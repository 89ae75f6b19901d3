// Keeps the README's JSON snippets usable: each parses, and each hook command in them is
// wired the way the README's rules say.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/doc_blocks.h"
#include "velmar_protocol/json.h"

namespace monitor {
namespace {

using velmar_protocol::Value;

const std::set<std::string, std::less<>> AGENTS = {
    "claude", "codex", "cursor", "gemini", "copilot", "opencode", "antigravity", "grok", "t3"};

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t start = text.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    text.remove_prefix(start);
    const std::size_t end = std::min(text.find(' '), text.size());
    out.push_back(text.substr(0, end));
    text.remove_prefix(end);
  }
  return out;
}

// Every string that runs velmar-hook: an absolute path, a known agent, and an event name
// that is one of the keys on the way to the command (the key it is configured under).
void check_commands(const Value& value, std::vector<std::string>& keys, int& commands) {
  switch (value.kind()) {
    case Value::Kind::kString: {
      const std::vector<std::string_view> command = words(value.as_string());
      if (command.empty() ||
          (command[0] != "velmar-hook" && !command[0].ends_with("/velmar-hook"))) {
        return;
      }
      ++commands;
      SCOPED_TRACE(value.as_string());
      EXPECT_TRUE(command[0].starts_with("/")) << "not an absolute path";
      ASSERT_EQ(command.size(), 3u) << "wants exactly an agent and an event";
      EXPECT_TRUE(AGENTS.contains(command[1])) << "unknown agent";
      EXPECT_NE(std::find(keys.begin(), keys.end(), command[2]), keys.end())
          << "the event argument differs from the key it is configured under";
      break;
    }
    case Value::Kind::kArray:
      for (const Value& element : value.as_array()) check_commands(element, keys, commands);
      break;
    case Value::Kind::kObject:
      for (const auto& member : value.as_object()) {
        keys.push_back(member.key);
        check_commands(member.value, keys, commands);
        keys.pop_back();
      }
      break;
    default: break;
  }
}

TEST(Readme, EveryJsonSnippetParsesAndWiresTheHookByItsRules) {
  const std::string text = testing_support::read_text(VELMAR_SOURCE_DIR "/README.md");
  ASSERT_FALSE(text.empty()) << "README.md is missing";
  int snippets = 0;
  int commands = 0;
  for (const testing_support::Block& block : testing_support::fenced_blocks(text)) {
    if (block.info != "json" && !block.info.starts_with("json ")) continue;
    ++snippets;
    SCOPED_TRACE("README.md:" + std::to_string(block.first_line));
    std::string snippet;
    for (const std::string& line : block.lines) snippet += line + "\n";
    auto parsed = velmar_protocol::parse(snippet);
    ASSERT_TRUE(parsed) << parsed.error().message();
    std::vector<std::string> keys;
    check_commands(parsed.value(), keys, commands);
  }
  // Guards against the extraction finding nothing (a changed fence style, say).
  EXPECT_GT(snippets, 0);
  EXPECT_GT(commands, 0);
}

// The command lines of a shell block: continued lines joined, runs of spaces made one,
// comments dropped.
std::vector<std::string> command_lines(const std::vector<std::string>& lines) {
  std::vector<std::string> commands;
  std::string command;
  for (const std::string& line : lines) {
    std::string_view rest = line;
    rest = rest.substr(0, rest.find(" #"));
    if (rest.starts_with("#")) continue;
    const bool continued = rest.ends_with("\\");
    if (continued) rest.remove_suffix(1);
    for (const std::string_view word : words(rest)) {
      if (!command.empty()) command += ' ';
      command += word;
    }
    if (!continued && !command.empty()) commands.push_back(std::exchange(command, {}));
  }
  return commands;
}

// The README's commands for building on macOS are what continuous integration runs on a
// Mac: each appears as a line of the workflow's macOS job.
TEST(Readme, TheMacJobsRunTheMacCommands) {
  const std::string readme = testing_support::read_text(VELMAR_SOURCE_DIR "/README.md");
  const std::string workflow =
      testing_support::read_text(VELMAR_SOURCE_DIR "/.github/workflows/ci.yml");
  const std::size_t start = readme.find("\n### Building on macOS\n");
  ASSERT_NE(start, std::string::npos) << "README.md has no section \"Building on macOS\"";
  const std::size_t end =
      std::min(readme.find("\n## ", start + 1), readme.find("\n### ", start + 1));
  const std::size_t job = workflow.find("\n  macos:\n");
  ASSERT_NE(job, std::string::npos) << ".github/workflows/ci.yml has no job \"macos\"";

  // The job's lines, each without its indentation and "run: ".
  std::vector<std::string> lines;
  std::istringstream job_text(workflow.substr(job));
  for (std::string line; std::getline(job_text, line);) {
    std::string_view text = line;
    text.remove_prefix(std::min(text.find_first_not_of(' '), text.size()));
    if (text.starts_with("run: ")) text.remove_prefix(5);
    lines.emplace_back(text);
  }
  const std::vector<std::string> commands_run = command_lines(lines);
  const std::set<std::string, std::less<>> run(commands_run.begin(), commands_run.end());

  const auto lines_before = std::count(readme.begin(), readme.begin() + start, '\n');
  int commands = 0;
  for (const testing_support::Block& block :
       testing_support::fenced_blocks(readme.substr(start, end - start))) {
    if (block.info != "sh") continue;
    for (const std::string& command : command_lines(block.lines)) {
      ++commands;
      EXPECT_TRUE(run.contains(command))
          << "README.md:" << lines_before + block.first_line << ": " << command;
    }
  }
  EXPECT_GT(commands, 0);
}

}  // namespace
}  // namespace monitor
