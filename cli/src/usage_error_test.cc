// The nearest name to a mistyped one, and the one-line error around it.
#include "velmar_cli/usage_error.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace velmar_cli {
namespace {

// The tests rely on names that share a beginning: "codex" and "copilot" both start with "co", so
// that prefix alone cannot decide.
constexpr std::string_view AGENTS[] = {"claude",   "codex",       "cursor", "gemini", "copilot",
                                       "opencode", "antigravity", "grok",   "t3"};
// "--ask" is itself the beginning of two longer options, which sets up the "--ask-" case.
constexpr std::string_view OPTIONS[] = {
    "--socket",      "--full",  "--json", "--agent",     "--event", "--ask",     "--ask-timeout",
    "--ask-default", "--reply", "--hold", "--ctl-reply", "--color", "--version", "--help"};

TEST(Nearest, FindsTheNameATypoMeansAndNothingWhenNoneIsClose) {
  struct Case {
    std::string_view typed;
    std::span<const std::string_view> names;
    std::optional<std::string_view> meant;
  };
  // Rows reach their answer by different steps. "claud" begins only "claude", so the prefix search
  // settles it. "--ask-" begins two options, so the edit count decides: its four letters allow one
  // edit, and dropping the last dash gives "--ask". "--jsno" also has one edit to spend, enough
  // only because a swap of neighbours counts as one. "--" has no letters and is turned away before
  // either step.
  const Case cases[] = {
      {"claud", AGENTS, "claude"},   // a letter left out
      {"cluade", AGENTS, "claude"},  // two swapped
      {"Claude", AGENTS, "claude"},  // case
      {"gemin1", AGENTS, "gemini"},  // one changed
      {"antigravty", AGENTS, "antigravity"},
      {"t4", AGENTS, "t3"},
      {"cod", AGENTS, "codex"},      // the only name it starts
      {"co", AGENTS, std::nullopt},  // codex, copilot: which one?
      {"c", AGENTS, std::nullopt},   // too short to guess from
      {"vim", AGENTS, std::nullopt},
      {"", AGENTS, std::nullopt},
      {"--sock", OPTIONS, "--socket"},
      {"--jsno", OPTIONS, "--json"},
      {"--ask-timout", OPTIONS, "--ask-timeout"},
      {"--ask-", OPTIONS, "--ask"},  // not --ask-timeout or --ask-default: which?
      {"--colour", OPTIONS, "--color"},
      {"-V", OPTIONS, std::nullopt},
      {"--", OPTIONS, std::nullopt},
      {"-", OPTIONS, std::nullopt},
      {std::string_view(
           "--xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"),
       OPTIONS, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(nearest(c.typed, c.names), c.meant);
  }
}

TEST(UsageError, IsOneLineWithTheSuggestionAndThePointerToHelp) {
  EXPECT_EQ(error_line("velmar-wire", unknown("agent", "claud", AGENTS)),
            "velmar-wire: unknown agent: claud (did you mean claude?); try --help\n");
  // One letter skips the prefix search, and no option is within one edit, so the suggestion is
  // empty and adds no brackets.
  EXPECT_EQ(error_line("velmar-monitor", unknown("option", "-V", OPTIONS)),
            "velmar-monitor: unknown option: -V; try --help\n");
  // The braced list takes the initializer_list overload, which passes a span over it to the other
  // one.
  EXPECT_EQ(unknown("command", "instal", {"status", "install", "remove"}),
            "unknown command: instal (did you mean install?)");
}

}  // namespace
}  // namespace velmar_cli
