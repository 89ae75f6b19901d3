// velmar-wire: wires velmar-hook into each agent, checks the wiring and takes it out.
#include <csignal>

#include "cli.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  return wire::run(argc, argv);
}
