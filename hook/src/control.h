// The control command line: `velmar-hook ctl <sub-command> ...`.
#pragma once

#include <string>
#include <vector>

#include "velmar_protocol/messages.h"
#include "velmar_protocol/result.h"

namespace control {

constexpr int EXIT_OK = 0;
constexpr int EXIT_NOT_RUNNING = 1;
constexpr int EXIT_FAILURE_STATUS = 2;

// "Usage: velmar-hook ctl snapshot | ..." (one line, no line feed).
extern const char USAGE[];

// The request for the arguments after `ctl`, or the message to show: the usage text or
// "Invalid answer JSON: ...". Writes nothing and connects nowhere.
velmar_protocol::Result<velmar_protocol::CtlRequest, std::string> control_request(
    const std::vector<std::string>& arguments);

// The whole control mode; argv[1] is "ctl". Returns the exit status: 0, 1 or 2. Running
// out of memory anywhere ends it with a message and status 2.
int run_control(int argc, char** argv);

}  // namespace control
