// Proving that the wiring runs: an entry of velmar-hook's run as its agent runs it, with a
// sample event of that agent on standard input, against a listener of its own, so that the
// user's application sees nothing.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "agents.h"
#include "velmar_protocol/json.h"
#include "wiring.h"

namespace wire {

// What one run of an entry showed.
struct RunCheck {
  bool ran = false;       // it started and ended by itself, with status 0, in time
  bool arrived = false;   // the event reached the listener intact, as this agent and event
  bool answered = false;  // the listener's answer came out on its standard output
  std::string detail;     // what went wrong, for people; empty when all did
  bool ok() const { return ran && arrived && answered; }
};

// Runs the entry once: through the agent's shell (or as an exec form, without one), in
// `folder`, with the agent's variables naming `folder` and VELMAR_SOCKET naming a socket in
// a private folder of its own. The run, and the process group it starts, are killed after
// `limit`. An entry that sets VELMAR_SOCKET itself is not run: its events would go where
// that points, which may be the user's application.
RunCheck check_entry(const Agent& agent, const HookEntry& entry, const std::string& folder,
                     std::chrono::milliseconds limit);

// The event the agent would write for `event` in the folder, in outline, marked with `tag`.
velmar_protocol::Value sample_event(const Agent& agent, std::string_view event,
                                    const std::string& folder, const std::string& tag);

}  // namespace wire
