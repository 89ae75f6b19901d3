// The hook's command line: quoted when written, split when read.
#include "command.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "testing/fake_peer.h"

namespace wire {
namespace {

// Checks the quoting, splitting and program matching of command.h, mostly with tables of inputs
// and expected results. Lines made by hook_command must split back into the same words, while
// lines written by hand cover what the splitter accepts and refuses. The last test makes real
// files and links in a temporary folder, because matching by identity depends on stat.
TEST(HookCommand, SplitsBackToTheWordsItWasMadeOf) {
  // The first path needs no quotes; the space, the single quote and the dollar sign in the others
  // each force them.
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
  // Blanks at the ends and between words add no empty words, and the escaped blank keeps x and y
  // together.
  EXPECT_EQ(split_command("  \"/a b/velmar-hook\"  x\\ y  "),
            (std::vector<std::string>{"/a b/velmar-hook", "x y"}));
  for (const char* line : {"velmar-hook claude Stop | tee log", "a; b", "\"$HOME/x\"", "'open",
                           "x > y", "$(which velmar-hook) claude Stop"}) {
    EXPECT_FALSE(split_command(line)) << line;
  }
}

TEST(HookCommand, FindsTheProgramAfterTheVariablesSetBeforeIt) {
  struct Case {
    const char* line;
    const char* prefix;
    const char* program;
    bool simple;
  };
  // An empty value (B=) still counts as an assignment, and the prefix keeps its blanks exactly.
  // A=1 alone is simple, though no word is left to be the program.
  const Case cases[] = {
      {"/a/velmar-hook claude Stop", "", "/a/velmar-hook", true},
      {"VELMAR_SOCKET=/run/v.sock /a/velmar-hook claude Stop", "VELMAR_SOCKET=/run/v.sock ",
       "/a/velmar-hook", true},
      {"A='x y'  B= /a/vh claude", "A='x y'  B= ", "/a/vh", true},
      // Quoted, it is a word like any other; a digit cannot start a name.
      {"'A=b' /a/vh", "", "A=b", true},
      {"1A=b /a/vh", "", "1A=b", true},
      {"S=$HOME/v.sock /a/velmar-hook claude Stop | tee", "S=$HOME/v.sock ", "/a/velmar-hook",
       false},
      {"'/a/velmar-hook claude Stop", "", "'/a/velmar-hook", false},
      {"A=1", "A=1", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const CommandLine read = read_command_line(c.line);
    EXPECT_EQ(read.prefix, c.prefix);
    EXPECT_EQ(read.program, c.program);
    EXPECT_EQ(read.words.has_value(), c.simple);
  }
}

TEST(HookCommand, TellsVelmarHookByNameOrByBeingTheSameFile) {
  testing_support::TempDir dir;
  // The name vh does not match by itself, so by_file can accept this file and its links only by
  // path or identity.
  const std::string hook = dir.path() + "/vh";
  std::ofstream(hook) << "#!/bin/sh\n";
  ASSERT_EQ(::symlink(hook.c_str(), (dir.path() + "/alias").c_str()), 0);
  ASSERT_EQ(::link(hook.c_str(), (dir.path() + "/hard").c_str()), 0);
  // The same bytes as the hook but an inode of its own, so it must not match.
  std::ofstream(dir.path() + "/copy") << "#!/bin/sh\n";
  const HookProgram by_name;
  // Has to come after the file is written, since the constructor reads the device and inode once.
  const HookProgram by_file(hook);
  struct Case {
    std::string program;
    bool by_name;
    bool by_file;
  };
  const Case cases[] = {
      {"/x/velmar-hook", true, true},
      {"velmar-hook", true, true},
      {"/opt/velmar-hook-1.2", true, true},
      {"/x/velmar-hook.sh", false, false},
      {"/x/velmar-hooks", false, false},
      {"/velmar-hook/x", false, false},
      {hook, false, true},
      {dir.path() + "/alias", false, true},
      {dir.path() + "/hard", false, true},
      {dir.path() + "/copy", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    EXPECT_EQ(by_name.matches(c.program), c.by_name);
    EXPECT_EQ(by_file.matches(c.program), c.by_file);
  }
}

}  // namespace
}  // namespace wire
