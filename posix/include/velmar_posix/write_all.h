// Writing every byte to a descriptor.
#pragma once

#include <string_view>

namespace velmar_posix {

// Writes every byte to fd, repeating short and interrupted writes, and waiting when the
// descriptor was left non-blocking. 0 on success, else the errno of the failed write.
int write_all(int fd, std::string_view bytes);

}  // namespace velmar_posix
