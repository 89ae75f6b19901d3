// Owns one file descriptor of the monitor: the same owner the hook's transport uses.
#pragma once

#include "transport/unique_fd.h"

namespace monitor {

using Fd = transport::UniqueFd;

}  // namespace monitor
