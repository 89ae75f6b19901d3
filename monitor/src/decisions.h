// How each agent reads a decision on its permission events: the one table of --ask.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "velmar_protocol/json.h"

namespace monitor {

enum class Decision { kAllow, kDeny, kAsk };

// One agent's permission event and the output that carries each decision, as compact JSON
// text in the agent's own format. "null" is no output at all (the agent then allows).
// Agents change these formats: the table in decisions.cc is the only place that knows them.
struct PermissionEvent {
  std::string_view agent;                  // as the hook's first argument names it
  std::array<std::string_view, 2> events;  // the event's names ("" for none)
  std::string_view allow;
  std::string_view deny;
  std::string_view ask;  // empty when the agent has no "ask" for this event
};

// The row for this agent and event name, or nullptr when the event asks for no decision.
const PermissionEvent* find_permission_event(std::string_view agent, std::string_view event);

// The output for `decision`; nothing when the event has no such decision (ask).
std::optional<velmar_protocol::Value> decision_output(const PermissionEvent& event,
                                                      Decision decision);

// "allow", "deny" or "ask".
std::string_view decision_name(Decision decision);

// A line typed at the terminal as a decision: y, yes or allow; n, no or deny; a or ask
// (only where the event has ask). Case and surrounding spaces do not matter.
std::optional<Decision> parse_decision(std::string_view line, const PermissionEvent& event);

}  // namespace monitor
