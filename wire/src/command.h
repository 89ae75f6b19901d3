// The hook command as the agents' settings hold it: a shell command line of the program's
// path, the agent's name and the event's.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wire {

// `word` as one shell word: unchanged when it needs no quoting, else in single quotes.
std::string shell_quote(std::string_view word);

// "<path> <agent> <event>", each word quoted as needed.
std::string hook_command(std::string_view hook_path, std::string_view agent,
                         std::string_view event);

// The words of a simple command line: plain words, single-quoted and double-quoted parts
// and backslash escapes. Nothing for anything else a shell would expand or run ($, `, |,
// ;, &, <, >, (, ), an unclosed quote), which velmar-wire does not try to understand.
std::optional<std::vector<std::string>> split_command(std::string_view line);

// A hook's command line read as `[NAME=value ...] PROGRAM ARGUMENT...`.
struct CommandLine {
  // The variable assignments before the program, as written, with the blank after them.
  std::string prefix;
  // The program and its arguments; nothing when the line is not a simple one.
  std::optional<std::vector<std::string>> words;
  // The program; for a line that is not simple, its first blank-separated word after the
  // assignments, as written.
  std::string program;
};
CommandLine read_command_line(std::string_view line);

// The value, as written, that a CommandLine's prefix gives the variable `name`.
std::optional<std::string> assigned_in(std::string_view prefix, std::string_view name);

// Tells velmar-hook from other programs. A program is velmar-hook's when its file name is
// velmar-hook or begins with "velmar-hook-" (a versioned copy such as velmar-hook-1.2), or
// when it is the hook being wired: the same path, or the same file (device and inode: a
// link to it, or the hook reached through a linked folder).
class HookProgram {
 public:
  // By name only.
  HookProgram() = default;
  // By name, and as the file at hook_path.
  explicit HookProgram(std::string_view hook_path);

  bool matches(std::string_view program) const;

 private:
  std::string path_;
  bool have_id_ = false;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

}  // namespace wire
