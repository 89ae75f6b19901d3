// Owns one file descriptor of the monitor: the same owner the hook's transport uses.
#pragma once

#include "velmar_posix/unique_fd.h"

namespace monitor {

using Fd = velmar_posix::UniqueFd;

}  // namespace monitor
