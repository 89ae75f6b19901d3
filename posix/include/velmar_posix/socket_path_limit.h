// The longest socket path: the hook connects to no longer one, and velmar-monitor binds no
// longer one, so that whatever path the monitor listens on, the hook can reach.
#pragma once

#include <sys/un.h>

#include <cstddef>

namespace velmar_posix {

// The longest socket path accepted, in bytes, its terminating NUL not counted. sun_path
// holds 104 bytes on macOS and 108 on Linux, NUL included; both systems take paths of up
// to 103 bytes, so that a path that works on Linux works on a Mac too.
constexpr std::size_t MAX_SOCKET_PATH_BYTES = 103;
static_assert(sizeof(sockaddr_un::sun_path) >= MAX_SOCKET_PATH_BYTES + 1,
              "sun_path holds the longest path and its NUL");

}  // namespace velmar_posix
