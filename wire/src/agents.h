// The agents velmar-wire knows: where each keeps its hooks, in which shape, which events
// are wired and with which time limits. The one table of these facts in the code.
#pragma once

#include <span>
#include <string_view>

namespace wire {

// How an agent's settings file holds a hook command.
enum class Shape {
  // "hooks": {"<Event>": [{"matcher"?, "hooks": [{"type": "command", "command": ...}]}]}
  kGrouped,
  // "hooks": {"<event>": [{"command": ...}]}
  kFlat,
  // "hooks": {"<event>": [{"type": "command", "bash": ...}]}
  kBash,
  // A JavaScript plugin file of our own.
  kPlugin,
  // No verified format: nothing is written.
  kUnverified,
  // No hooks of its own.
  kNone,
};

// How the agent runs a hook command.
enum class Runner {
  kShell,       // /bin/sh -c COMMAND
  kLoginShell,  // $SHELL -lc COMMAND (/bin/sh when SHELL is unset)
  kBash,        // bash -c COMMAND
  kExec,        // the program with its arguments, no shell (the OpenCode plugin's spawn)
};

// What the agent writes on a hook's standard input, in outline.
enum class Payload {
  kSnake,    // session_id, cwd, hook_event_name
  kCursor,   // conversation_id, hook_event_name, cursor_version, workspace_roots
  kUnnamed,  // camelCase members and no event name (the hook adds it from its argument)
  kGrok,     // hookEventName in snake_case, sessionId, cwd, workspaceRoot
  kPlugin,   // the OpenCode plugin's: cwd and properties, no event name
};

struct Event {
  std::string_view name;
  // A permission event: Velmar may hold it while a person decides, so the agent's time
  // limit must be raised.
  bool permission = false;
  // "matcher" of the group, where the agent wants one (nullptr for none).
  const char* matcher = nullptr;
};

struct Agent {
  std::string_view name;   // as velmar-hook's first argument
  std::string_view title;  // as people call it
  // The global settings file below the home directory, and the project's below its folder.
  std::string_view home_file;
  std::string_view project_file;
  Shape shape;
  std::span<const Event> events;
  // The time limit written on permission events, in the agent's unit, and the unit's
  // name for messages.
  unsigned permission_timeout = 0;
  std::string_view timeout_unit = "s";
  // The agent's own limit when none is written, in its unit; 0 when short or unknown.
  unsigned default_timeout = 0;
  // "version": 1 stands first in the file.
  bool versioned = false;
  // The whole file is ours: removing our entries deletes it.
  bool own_file = false;
  // Each handler carries "name": "velmar".
  bool named_handlers = false;
  // The only top-level members the agent accepts (empty: any).
  std::span<const std::string_view> allowed_top_level = {};
  Runner runner = Runner::kShell;
  Payload payload = Payload::kSnake;
  // Variables the agent sets to the project's folder for its hooks.
  std::span<const std::string_view> project_variables = {};
};

// The nine agents, in the order velmar-hook documents them.
std::span<const Agent> agents();

// Antigravity's named shape, reported for agy 1.1.x, printed beside the table's.
std::span<const Event> antigravity_named_events();

// The agent of that name, or nullptr.
const Agent* find_agent(std::string_view name);

}  // namespace wire
