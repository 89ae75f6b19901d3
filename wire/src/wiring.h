// Our entries in an agent's settings: finding them, checking them, putting them in and
// taking them out, and the snippets for wiring by hand. Pure functions over JSON values.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents.h"
#include "command.h"
#include "velmar_protocol/json.h"
#include "velmar_protocol/result.h"

namespace wire {

// One velmar-hook command found in a settings file.
struct HookEntry {
  std::string key;      // the event it is configured under
  std::string command;  // as written (an exec form's program and arguments joined by spaces)
  // The variables set before the program, as written ("" for none).
  std::string prefix;
  // The program and its arguments; nothing when the command line is not a simple one.
  std::optional<std::vector<std::string>> words;
  bool exec_form = false;         // a program with "args", run without a shell
  std::optional<double> timeout;  // in the agent's unit, when a number is given
  std::string timeout_text;       // as written, when given
};

struct Finding {
  // Problems make `status` fail; notes do not.
  enum class Severity { kProblem, kNote };
  Severity severity;
  std::string text;
};

// Every velmar-hook command in settings, wherever it stands, in file order: each handler
// whose command line is `[NAME=value ...] PROGRAM ...` (or exec form) with a PROGRAM that
// `ours` takes for velmar-hook.
std::vector<HookEntry> find_entries(const velmar_protocol::Value& settings,
                                    const HookProgram& ours = HookProgram());

// How a program path looks on this machine, for the checks.
enum class PathState { kExecutable, kMissing, kNotExecutable };
using PathProbe = std::function<PathState(const std::string&)>;

// What is wrong with the agent's entries, and what the user should know.
std::vector<Finding> check_entries(const Agent& agent, const velmar_protocol::Value& settings,
                                   const std::vector<HookEntry>& entries, const PathProbe& probe);

// Puts the agent's wiring into settings (an object): entries of ours (by name, or running
// the file at hook_path) are brought up to date in place (path, event argument, a time limit
// too short; variables set before the program stay), repeated ones are dropped, and
// missing events are added after what is there. The error says what in settings stands in
// the way; settings is then unchanged.
velmar_protocol::Result<bool, std::string> install(const Agent& agent, std::string_view hook_path,
                                                   velmar_protocol::Value& settings);

// Takes every velmar-hook entry out of the agent's hook lists; a group, an event list or a
// "hooks" object that this leaves empty goes too. Gives whether the file has nothing left
// but what velmar-wire would write around our entries (for a file that is all ours, the
// sign to delete it).
bool remove(const Agent& agent, velmar_protocol::Value& settings,
            const HookProgram& ours = HookProgram());

// Whether nothing but install ever wrote a file: its text is, byte for byte, what install
// writes where there was no file, for the hook that its first entry runs. Any other
// setting, hook or edit (a time limit, a blank) makes it the user's.
bool only_install_wrote(const Agent& agent, std::string_view text,
                        const std::vector<HookEntry>& entries);

// The agent's wiring alone, as install writes it into an empty file.
velmar_protocol::Value wiring_value(const Agent& agent, std::string_view hook_path);

// A snippet for wiring by hand: one member per line, each event's list on one line.
std::string snippet_text(const velmar_protocol::Value& value);

// The snippets `print` shows, in order (Antigravity has two).
std::vector<std::string> snippets(const Agent& agent, std::string_view hook_path);

// The file's text as velmar-wire writes it: indented two spaces, ending with a line feed.
std::string settings_text(const velmar_protocol::Value& settings);

// --- The OpenCode plugin --------------------------------------------------------------------

// The start of the plugin's second line, which marks it as velmar-wire's.
constexpr std::string_view PLUGIN_MARKER = "// Written by velmar-wire:";

// The plugin's text; `shown_path` is where it goes, for its first line.
std::string plugin_text(std::string_view hook_path, std::string_view shown_path);

bool is_our_plugin(std::string_view text);

// The hook path a plugin of ours runs, or nothing.
std::optional<std::string> plugin_hook_path(std::string_view text);

}  // namespace wire
