// The descriptor owner of the transport: the one both programs share.
#pragma once

#include "velmar_posix/unique_fd.h"

namespace transport {

using velmar_posix::UniqueFd;

}  // namespace transport
