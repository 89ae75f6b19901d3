// velmar-wire's command line: status, install, remove, print and check.
#pragma once

#include <string_view>

namespace wire {

// The commands and the options, for the suggestion after a mistyped one and for the shell
// completions.
constexpr std::string_view COMMANDS[] = {"status", "install", "remove", "print", "check"};
constexpr std::string_view OPTION_NAMES[] = {"--hook", "--dry-run", "--project",
                                             "--json", "--version", "--help"};

// Runs one command and gives the exit status: 0 done (status: nothing wrong), 1 a problem
// found or a file refused, 2 a usage error. Writes to standard output and error.
int run(int argc, char** argv);

}  // namespace wire
