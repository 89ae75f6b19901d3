// The hook relay: one agent hook event from the command line and standard input to the
// output for the agent.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "event_input.h"
#include "exchange.h"
#include "velmar_protocol/compact_text.h"
#include "velmar_protocol/messages.h"

namespace relay {

// One of the nine agent names.
bool is_agent(std::string_view name);

// What the relay decides from the event itself.
struct EventFacts {
  bool is_object = false;
  bool names_event = false;         // "hook_event_name" or "hookEventName" at the top
  bool names_foreign_host = false;  // one of FOREIGN_HOST_KEYS at the top
  std::optional<std::string> event_name;  // "hook_event_name" when it is a string
  friend bool operator==(const EventFacts& a, const EventFacts& b) = default;
};

// Checks the event's text and measures its compact form (see compact_text.h), watching the
// members that the facts come from and trimming as the exchange does.
velmar_protocol::CompactScan scan_event(std::string_view text);
// The event's text as the request line is written from it, and its scan: valid, and
// folded (see fold_repeated_names) when it repeated a member name. Nothing when the text
// is not one JSON text.
struct ScannedEvent {
  EventText text;
  velmar_protocol::CompactScan scan;
};
std::optional<ScannedEvent> scanned_event(EventBytes input);

// Meaningful when the scan found the text valid and without repeated names.
EventFacts facts_of(const velmar_protocol::CompactScan& scan);

// The name to append as "hook_event_name", the event's last member: the command line's
// event name, when the event is an object that names no event and the name is UTF-8.
std::optional<std::string_view> name_to_append(const EventFacts& facts,
                                               std::optional<std::string_view> name);

// Whether a missing answer is to be turned into an explicit allow.
bool permission_fallback(std::string_view app, std::optional<std::string_view> event_name);

// The relayed environment variables that are set with a UTF-8 value.
velmar_protocol::EnvMap environment_map();

// The whole relay for `velmar-hook <agent> [<event>]`; argv[1] is a known agent name.
// Always returns 0 and never writes to standard error.
int run_relay(int argc, char** argv);

}  // namespace relay
