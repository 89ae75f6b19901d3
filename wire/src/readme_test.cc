// The README's wiring snippets are what velmar-wire prints: one source for the wiring.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "agents.h"
#include "testing/run_binary.h"

namespace wire {
namespace {

std::string readme() {
  std::ifstream in(VELMAR_SOURCE_DIR "/README.md");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The agent's section: from its "### " heading to the next heading.
std::string section(const std::string& text, std::string_view heading) {
  const std::size_t start = text.find("\n### " + std::string(heading));
  if (start == std::string::npos) return {};
  const std::size_t end = text.find("\n#", start + 1);
  return text.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
}

// The blocks fenced as ```<info>, in order, each with its final line feed.
std::vector<std::string> blocks(const std::string& text, std::string_view info) {
  std::vector<std::string> found;
  std::istringstream lines(text);
  std::string* open = nullptr;
  bool other = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("```")) {
      if (open != nullptr || other) {
        open = nullptr;
        other = false;
      } else if (line.substr(3) == info) {
        open = &found.emplace_back();
      } else {
        other = true;
      }
    } else if (open != nullptr) {
      *open += line + "\n";
    }
  }
  return found;
}

TEST(Readme, WiringSnippetsAreWhatVelmarWirePrints) {
  struct Case {
    const char* agent;
    const char* heading;
    const char* info;
  };
  const Case cases[] = {
      {"claude", "Claude Code", "json"},
      {"codex", "OpenAI Codex CLI", "json"},
      {"cursor", "Cursor", "json"},
      {"gemini", "Gemini CLI", "json"},
      {"copilot", "GitHub Copilot CLI", "json"},
      {"opencode", "OpenCode", "js"},
      {"antigravity", "Google Antigravity", "json"},
      {"grok", "Grok Build", "json"},
  };
  const std::string text = readme();
  ASSERT_FALSE(text.empty()) << "README.md is missing";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.agent);
    const Agent* agent = find_agent(c.agent);
    const std::string part = section(text, c.heading);
    ASSERT_FALSE(part.empty()) << "no section \"### " << c.heading << "\"";
    // The heading names the file install writes.
    EXPECT_NE(part.substr(0, part.find('\n')).find("`~/" + std::string(agent->home_file) + "`"),
              std::string::npos)
        << part.substr(0, part.find('\n'));
    testing_support::RunOptions options;
    options.args = {"print", c.agent, "--hook", "/usr/local/bin/velmar-hook"};
    const testing_support::RunResult printed =
        testing_support::run_binary(VELMAR_WIRE_BIN, options);
    ASSERT_EQ(printed.exit_status, 0) << printed.err;
    // print separates several snippets by an empty line; the README puts text between.
    const std::vector<std::string> shown = blocks(part, c.info);
    std::string joined;
    const std::size_t wanted = agent->shape == Shape::kUnverified ? 2 : 1;
    ASSERT_GE(shown.size(), wanted);
    for (std::size_t i = 0; i < wanted; ++i) joined += (i == 0 ? "" : "\n") + shown[i];
    EXPECT_EQ(joined, printed.out);
  }
}

}  // namespace
}  // namespace wire
