// The agents' table: files, events and time limits.
#include "agents.h"

#include <array>

namespace wire {
namespace {

// Keeps the fixed facts about nine agents as constants and hands out read-only views of them. The
// event arrays stand first because the rows of AGENTS refer to them as spans. In an event, true
// marks one that may be held for a decision, and a third value is the matcher of its group.
// agents(), antigravity_named_events() and find_agent() point into this static storage, so what
// they return stays valid for the whole run and nobody has to free it.
constexpr Event CLAUDE[] = {
    {"SessionStart"},
    {"UserPromptSubmit"},
    {"PreToolUse", true},
    {"PermissionRequest", true},
    {"PostToolUse"},
    {"Notification"},
    {"Stop"},
    {"SubagentStop"},
    {"SessionEnd"},
};
// A subset of the list above: the same spelling, without Notification, SubagentStop and
// SessionEnd.
constexpr Event CODEX[] = {
    {"SessionStart"},     {"UserPromptSubmit"},
    {"PreToolUse", true}, {"PermissionRequest", true},
    {"PostToolUse"},      {"Stop"},
};
// Three events here can be held, not one: the general tool call, a shell command and an MCP call.
constexpr Event CURSOR[] = {
    {"sessionStart"},
    {"beforeSubmitPrompt"},
    {"preToolUse", true},
    {"beforeShellExecution", true},
    {"beforeMCPExecution", true},
    {"postToolUse"},
    {"afterFileEdit"},
    {"afterAgentResponse"},
    {"stop"},
    {"sessionEnd"},
};
// The tool events carry the matcher "*"; the rest leave it nullptr, which stands for no matcher at
// all.
constexpr Event GEMINI[] = {
    {"SessionStart"},
    {"BeforeAgent"},
    {"BeforeTool", true, "*"},
    {"AfterTool", false, "*"},
    {"Notification"},
    {"AfterAgent"},
    {"SessionEnd"},
};
constexpr Event COPILOT[] = {
    {"sessionStart"}, {"userPromptSubmitted"}, {"preToolUse", true}, {"permissionRequest", true},
    {"postToolUse"},  {"notification"},        {"agentStop"},        {"sessionEnd"},
};
// What the plugin forwards: its events, then the tool call it can stop.
constexpr Event OPENCODE[] = {
    {"session.created"},  {"session.idle"},       {"session.error"},
    {"permission.asked"}, {"permission.replied"}, {"tool.execute.before", true},
};
// The shape reported for agy 1.0.x; the named shape of 1.1.x is antigravity_named_events().
constexpr Event ANTIGRAVITY[] = {
    {"PreToolUse", true, ""},
    {"PostToolUse", false, ""},
};
// Here the tool events match "*", where ANTIGRAVITY has an empty string; that is still a matcher,
// unlike nullptr. No row of AGENTS refers to this list.
constexpr Event ANTIGRAVITY_NAMED[] = {
    {"PreToolUse", true, "*"},
    {"PostToolUse", false, "*"},
    {"PreInvocation"},
    {"PostInvocation"},
    {"Stop"},
    {"SessionStart"},
};
constexpr Event GROK[] = {
    {"SessionStart"}, {"UserPromptSubmit"}, {"PreToolUse", true}, {"PostToolUse"}, {"Notification"},
    {"Stop"},         {"StopFailure"},      {"StopCancelled"},    {"SessionEnd"},
};

// The other rows leave allowed_top_level empty, which sets no limit.
constexpr std::string_view CODEX_TOP_LEVEL[] = {"hooks", "description"};
constexpr std::string_view CLAUDE_VARIABLES[] = {"CLAUDE_PROJECT_DIR"};
constexpr std::string_view CURSOR_VARIABLES[] = {"CURSOR_PROJECT_DIR"};
// This agent gives the project's folder under two names, so a check run has to set both.
constexpr std::string_view GEMINI_VARIABLES[] = {"GEMINI_PROJECT_DIR", "CLAUDE_PROJECT_DIR"};

// A member left out of a row takes its default from agents.h, so designators must keep the order
// of the struct. Time limits are in the row's own unit: 600 with the default "s" and 600000 with
// "ms" are both ten minutes. The order of the rows is the order in which status and check go
// through the agents when none is named.
constexpr std::array<Agent, 9> AGENTS = {{
    {.name = "claude",
     .title = "Claude Code",
     .home_file = ".claude/settings.json",
     .project_file = ".claude/settings.json",
     .shape = Shape::kGrouped,
     .events = CLAUDE,
     .permission_timeout = 600,
     .default_timeout = 600,
     .project_variables = CLAUDE_VARIABLES},
    {.name = "codex",
     .title = "Codex",
     .home_file = ".codex/hooks.json",
     .project_file = ".codex/hooks.json",
     .shape = Shape::kGrouped,
     .events = CODEX,
     .permission_timeout = 600,
     .allowed_top_level = CODEX_TOP_LEVEL,
     .runner = Runner::kLoginShell},
    {.name = "cursor",
     .title = "Cursor",
     .home_file = ".cursor/hooks.json",
     .project_file = ".cursor/hooks.json",
     .shape = Shape::kFlat,
     .events = CURSOR,
     .permission_timeout = 600,
     .versioned = true,
     .payload = Payload::kCursor,
     .project_variables = CURSOR_VARIABLES},
    {.name = "gemini",
     .title = "Gemini CLI",
     .home_file = ".gemini/settings.json",
     .project_file = ".gemini/settings.json",
     .shape = Shape::kGrouped,
     .events = GEMINI,
     .permission_timeout = 600000,
     .timeout_unit = "ms",
     .named_handlers = true,
     .project_variables = GEMINI_VARIABLES},
    {.name = "copilot",
     .title = "Copilot",
     .home_file = ".copilot/hooks/velmar.json",
     .project_file = ".github/hooks/velmar.json",
     .shape = Shape::kBash,
     .events = COPILOT,
     .permission_timeout = 600,
     .versioned = true,
     .own_file = true,
     .runner = Runner::kBash,
     .payload = Payload::kUnnamed},
    {.name = "opencode",
     .title = "OpenCode",
     .home_file = ".config/opencode/plugins/velmar.js",
     .project_file = ".opencode/plugins/velmar.js",
     .shape = Shape::kPlugin,
     .events = OPENCODE,
     .own_file = true,
     .runner = Runner::kExec,
     .payload = Payload::kPlugin},
    {.name = "antigravity",
     .title = "Antigravity",
     .home_file = ".gemini/config/hooks.json",
     .project_file = ".agents/hooks.json",
     .shape = Shape::kUnverified,
     .events = ANTIGRAVITY,
     .permission_timeout = 600,
     .payload = Payload::kUnnamed},
    {.name = "grok",
     .title = "Grok",
     .home_file = ".grok/hooks/velmar.json",
     .project_file = ".grok/hooks/velmar.json",
     .shape = Shape::kGrouped,
     .events = GROK,
     .permission_timeout = 600,
     .own_file = true,
     .payload = Payload::kGrok},
    {.name = "t3",
     .title = "T3 Code",
     .home_file = "",
     .project_file = "",
     .shape = Shape::kNone,
     .events = {}},
}};

}  // namespace

std::span<const Agent> agents() { return AGENTS; }

std::span<const Event> antigravity_named_events() { return ANTIGRAVITY_NAMED; }

const Agent* find_agent(std::string_view name) {
  for (const Agent& agent : AGENTS) {
    // The comparison is exact, so "Claude" does not find "claude". The loop variable is a
    // reference, so the address is that of the table's row and not of a copy.
    if (agent.name == name) return &agent;
  }
  // The argument parser relies on this null to report an unknown agent.
  return nullptr;
}

}  // namespace wire
