// The hook command as the agents' settings hold it: a shell command line of the program's
// path, the agent's name and the event's.
#pragma once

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

// Whether a program path names velmar-hook (its last component).
bool is_hook_program(std::string_view path);

}  // namespace wire
