// How each agent reads a decision on its permission events: the one table of --ask.
#include "decisions.h"

#include <algorithm>
#include <cassert>
#include <cctype>
#include <string>

#include "strip.h"

namespace monitor {
namespace {

// A denial carries the reason "Denied in velmar-monitor" wherever the agent's format has a
// place for one.

// Claude's PreToolUse format, which Codex and Copilot in VS Code read too.
constexpr std::string_view PRE_TOOL_USE_ALLOW =
    R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow"}})";
constexpr std::string_view PRE_TOOL_USE_DENY =
    R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny",)"
    R"("permissionDecisionReason":"Denied in velmar-monitor"}})";
constexpr std::string_view PRE_TOOL_USE_ASK =
    R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"ask"}})";
// Claude's and Codex's PermissionRequest format.
constexpr std::string_view PERMISSION_REQUEST_ALLOW =
    R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest",)"
    R"("decision":{"behavior":"allow"}}})";
constexpr std::string_view PERMISSION_REQUEST_DENY =
    R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"deny",)"
    R"("message":"Denied in velmar-monitor"}}})";
constexpr std::string_view CURSOR_ALLOW = R"({"permission":"allow"})";
// agent_message is what the model hears; user_message what the person sees.
constexpr std::string_view CURSOR_DENY =
    R"({"permission":"deny","user_message":"Denied in velmar-monitor",)"
    R"("agent_message":"Denied in velmar-monitor"})";
// Antigravity's, Grok's and OpenCode's plugin's format; Gemini's denial too.
constexpr std::string_view DECISION_ALLOW = R"({"decision":"allow"})";
constexpr std::string_view DECISION_DENY =
    R"({"decision":"deny","reason":"Denied in velmar-monitor"})";

constexpr PermissionEvent PERMISSION_EVENTS[] = {
    {"claude", {"PreToolUse", ""}, PRE_TOOL_USE_ALLOW, PRE_TOOL_USE_DENY, PRE_TOOL_USE_ASK},
    {"claude", {"PermissionRequest", ""}, PERMISSION_REQUEST_ALLOW, PERMISSION_REQUEST_DENY, ""},
    // Codex is reported to ignore "ask", and refuses a bare "allow" (seen with 0.177.3: it
    // reports the hook as failed); no decision is its allow.
    {"codex", {"PreToolUse", ""}, "null", PRE_TOOL_USE_DENY, ""},
    {"codex", {"PermissionRequest", ""}, PERMISSION_REQUEST_ALLOW, PERMISSION_REQUEST_DENY, ""},
    {"cursor",
     {"beforeShellExecution", "beforeMCPExecution"},
     CURSOR_ALLOW,
     CURSOR_DENY,
     R"({"permission":"ask"})"},
    // Cursor accepts "ask" here but does not act on it.
    {"cursor", {"preToolUse", ""}, CURSOR_ALLOW, CURSOR_DENY, ""},
    // Gemini allows when there is no decision.
    {"gemini", {"BeforeTool", ""}, "null", DECISION_DENY, ""},
    // Copilot CLI's lowerCamelCase events, and the PascalCase one of Copilot in VS Code.
    {"copilot",
     {"preToolUse", ""},
     R"({"permissionDecision":"allow"})",
     R"({"permissionDecision":"deny","permissionDecisionReason":"Denied in velmar-monitor"})",
     R"({"permissionDecision":"ask"})"},
    {"copilot",
     {"permissionRequest", ""},
     R"({"behavior":"allow"})",
     R"({"behavior":"deny","message":"Denied in velmar-monitor"})",
     ""},
    {"copilot", {"PreToolUse", ""}, PRE_TOOL_USE_ALLOW, PRE_TOOL_USE_DENY, PRE_TOOL_USE_ASK},
    // Antigravity's hooks are known from integrators' reports only.
    {"antigravity", {"PreToolUse", ""}, DECISION_ALLOW, DECISION_DENY, R"({"decision":"ask"})"},
    // Grok names the event pre_tool_use in its hookEventName.
    {"grok", {"PreToolUse", "pre_tool_use"}, DECISION_ALLOW, DECISION_DENY, ""},
    // OpenCode decides through the plugin of the README, which blocks the tool on a deny.
    {"opencode", {"tool.execute.before", ""}, DECISION_ALLOW, DECISION_DENY, ""},
};

}  // namespace

const PermissionEvent* find_permission_event(std::string_view agent, std::string_view event) {
  for (const PermissionEvent& row : PERMISSION_EVENTS) {
    if (row.agent == agent && !event.empty() &&
        std::find(row.events.begin(), row.events.end(), event) != row.events.end()) {
      return &row;
    }
  }
  return nullptr;
}

std::optional<velmar_protocol::Value> decision_output(const PermissionEvent& event,
                                                      Decision decision) {
  const std::string_view text = decision == Decision::kAllow  ? event.allow
                                : decision == Decision::kDeny ? event.deny
                                                              : event.ask;
  if (text.empty()) return std::nullopt;
  auto output = velmar_protocol::parse(text);
  // The table is the program's own text: a row that does not read is a broken invariant.
  assert(output);
  if (!output) return std::nullopt;
  return std::move(output.value());
}

std::string_view decision_name(Decision decision) {
  switch (decision) {
    case Decision::kAllow: return "allow";
    case Decision::kDeny: return "deny";
    case Decision::kAsk: return "ask";
  }
  return "";
}

std::optional<Decision> parse_decision(std::string_view line, const PermissionEvent& event) {
  std::string word;
  for (char c : strip(line)) word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (word == "y" || word == "yes" || word == "allow") return Decision::kAllow;
  if (word == "n" || word == "no" || word == "deny") return Decision::kDeny;
  if ((word == "a" || word == "ask") && !event.ask.empty()) return Decision::kAsk;
  return std::nullopt;
}

}  // namespace monitor
