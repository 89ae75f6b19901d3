// Writing every byte to a descriptor.
#pragma once

#include <string_view>

#include "velmar_protocol/result.h"

namespace velmar_posix {

// Writes every byte to fd, repeating short and interrupted writes, and waiting when the
// descriptor was left non-blocking. Fails with the errno of the failed write.
velmar_protocol::Result<void, int> write_all(int fd, std::string_view bytes);

}  // namespace velmar_posix
