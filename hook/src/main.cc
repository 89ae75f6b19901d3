// velmar-hook: relays an agent's hook event to the application, or sends a control request.
#include <csignal>
#include <string_view>

#include "control.h"
#include "relay.h"
#include "velmar_protocol/json.h"

int main(int argc, char** argv) {
  // A write to a closed pipe or socket must fail as an ordinary error, never end the run.
  std::signal(SIGPIPE, SIG_IGN);

  if (argc < 2) return 0;
  const std::string_view first = argv[1];
  if (!velmar_protocol::is_valid_utf8(first)) return 0;
  if (first == "ctl") return control::run_control(argc, argv);
  if (!relay::is_agent(first)) return 0;
  return relay::run_relay(argc, argv);
}
