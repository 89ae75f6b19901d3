// Paths in messages: the user's own under ~/, all others as they are.
#include "velmar_cli/shown_path.h"

#include <gtest/gtest.h>

#include <string_view>

namespace velmar_cli {
namespace {

// Each row turns on what follows the home prefix once trailing slashes are trimmed.
// "/home/anna/..." does begin with "/home/ann", but the next character is "a", not a slash, so it
// stays whole. A home of "/" trims to empty, which turns shortening off.
TEST(ShownPath, WritesOnlyPathsInsideTheHomeFolderFromTilde) {
  struct Case {
    std::string_view path, home, shown;
  };
  const Case cases[] = {
      {"/home/ann/.claude/settings.json", "/home/ann", "~/.claude/settings.json"},
      {"/home/ann/.codex/hooks.json", "/home/ann/", "~/.codex/hooks.json"},
      {"/home/anna/.claude/settings.json", "/home/ann", "/home/anna/.claude/settings.json"},
      {"/home/ann", "/home/ann", "/home/ann"},  // the folder itself: no file of its
      {"/etc/velmar.sock", "/home/ann", "/etc/velmar.sock"},
      {"/etc/velmar.sock", "/", "/etc/velmar.sock"},
      {"/etc/velmar.sock", "", "/etc/velmar.sock"},
  };
  for (const Case& c : cases) {
    // Names the failing row, since EXPECT_EQ lets the loop go on.
    SCOPED_TRACE(c.path);
    EXPECT_EQ(shown_path(c.path, c.home), c.shown);
  }
}

TEST(ShownPath, InATextEveryPathThatStartsInTheHomeFolder) {
  // "/srv/home/ann/s" stays because the match follows "v", not a space, quote or bracket.
  EXPECT_EQ(with_home_shown("cannot bind /home/ann/x.sock: denied; /home/ann/y and "
                            "/home/anna/z, \"/home/ann/q\" (/home/ann/r) /srv/home/ann/s",
                            "/home/ann"),
            "cannot bind ~/x.sock: denied; ~/y and /home/anna/z, \"~/q\" (~/r) "
            "/srv/home/ann/s");
  EXPECT_EQ(with_home_shown("/home/ann/a", "/"), "/home/ann/a");
}

}  // namespace
}  // namespace velmar_cli
