// Reading the agent's event from standard input.
#include "event_input.h"

namespace relay {

std::optional<std::string> read_event(int) { return std::nullopt; }

}  // namespace relay
