// The hook relay: one agent hook event to the application and the output for the agent.
#include "relay.h"

namespace relay {

bool is_agent(std::string_view) { return false; }
bool complete_event_name(velmar_protocol::Value&, std::optional<std::string_view>) { return false; }
bool permission_fallback(std::string_view, const velmar_protocol::Value&) { return false; }
velmar_protocol::EnvMap environment_map() { return {}; }
int run_relay(int, char**) { return 0; }

}  // namespace relay
