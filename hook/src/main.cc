// velmar-hook: relays an agent's hook event to the application, or sends a control request.
#include <unistd.h>

#include <csignal>
#include <string_view>

#include "control.h"
#include "relay.h"
#include "velmar_protocol/json.h"

namespace {

int run(int argc, char** argv) {
  // A write to a closed pipe or socket must fail as an ordinary error, never end the run.
  std::signal(SIGPIPE, SIG_IGN);

  if (argc < 2) return 0;
  const std::string_view first = argv[1];
  if (!velmar_protocol::is_valid_utf8(first)) return 0;
  if (first == "ctl") return control::run_control(argc, argv);
  if (!relay::is_agent(first)) return 0;
  return relay::run_relay(argc, argv);
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
#define VELMAR_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELMAR_LEAK_CHECK 1
#endif
#endif

int main(int argc, char** argv) {
  const int status = run(argc, argv);
#ifndef VELMAR_LEAK_CHECK
  // Everything the run prints goes out through write(2) as it is made, so nothing waits in
  // a buffer: the process ends at once, without the library's exit handlers and static
  // destructors, which would only cost page faults on code that is otherwise never run.
  // (Under the address sanitizer it returns, so that the leak check at exit runs.)
  ::_exit(status);
#endif
  return status;
}
