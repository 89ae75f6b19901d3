// The hook relay: one agent hook event from the command line and standard input to the
// output for the agent.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "event_input.h"
#include "exchange.h"
#include "request_line.h"
#include "velmar_protocol/compact_text.h"
#include "velmar_protocol/messages.h"

namespace relay {

// One of the nine agent names.
bool is_agent(std::string_view name);

// Whether a missing answer is to be turned into an explicit allow.
bool permission_fallback(std::string_view app, std::optional<std::string_view> event_name);

// The relayed environment variables that are set with a UTF-8 value.
velmar_protocol::EnvMap environment_map();

// The whole relay for `velmar-hook <agent> [<event>]`; argv[1] is a known agent name.
// Always returns 0 and never writes to standard error.
int run_relay(int argc, char** argv);

}  // namespace relay
