// velmar-wire's command line: status, install, remove and print.
#pragma once

namespace wire {

// Runs one command and gives the exit status: 0 done (status: nothing wrong), 1 a problem
// found or a file refused, 2 a usage error. Writes to standard output and error.
int run(int argc, char** argv);

}  // namespace wire
