// Where this program's own executable is.
#pragma once

#include <string>

namespace wire {

// The absolute path of the running executable, its links resolved; empty when the system
// cannot tell. (per OS)
std::string executable_path();

}  // namespace wire
