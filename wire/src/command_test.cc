// The hook's command line: quoted when written, split when read.
#include "command.h"

#include <gtest/gtest.h>

namespace wire {
namespace {

TEST(HookCommand, SplitsBackToTheWordsItWasMadeOf) {
  for (const char* path : {"/usr/local/bin/velmar-hook", "/Users/Jo Do/bin/velmar-hook",
                           "/tmp/it's/velmar-hook", "/a/$HOME/velmar-hook"}) {
    SCOPED_TRACE(path);
    const auto words = split_command(hook_command(path, "claude", "PreToolUse"));
    ASSERT_TRUE(words);
    EXPECT_EQ(*words, (std::vector<std::string>{path, "claude", "PreToolUse"}));
  }
  EXPECT_EQ(hook_command("/usr/bin/velmar-hook", "grok", "Stop"), "/usr/bin/velmar-hook grok Stop");
}

TEST(HookCommand, ReadsSimpleCommandsOnly) {
  EXPECT_EQ(split_command("  \"/a b/velmar-hook\"  x\\ y  "),
            (std::vector<std::string>{"/a b/velmar-hook", "x y"}));
  for (const char* line : {"velmar-hook claude Stop | tee log", "a; b", "\"$HOME/x\"", "'open",
                           "x > y", "$(which velmar-hook) claude Stop"}) {
    EXPECT_FALSE(split_command(line)) << line;
  }
  EXPECT_TRUE(is_hook_program("/x/velmar-hook"));
  EXPECT_TRUE(is_hook_program("velmar-hook"));
  EXPECT_FALSE(is_hook_program("/x/velmar-hook.sh"));
  EXPECT_FALSE(is_hook_program("/velmar-hook/x"));
}

}  // namespace
}  // namespace wire
