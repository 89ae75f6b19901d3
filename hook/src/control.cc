// The control command line.
#include "control.h"

namespace control {

const char USAGE[] =
    "Usage: velmar-hook ctl snapshot | answer <promptId> <answer-json> | hand-back <promptId> | "
    "send <key> <text...> | stop <key>";

velmar_protocol::Result<velmar_protocol::CtlRequest, std::string> control_request(
    const std::vector<std::string>&) {
  return velmar_protocol::fail(std::string(USAGE));
}
int run_control(int, char**) { return 2; }

}  // namespace control
