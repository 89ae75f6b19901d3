// The address of a socket file.
#include "velmar_posix/unix_socket.h"

#include <sys/socket.h>

#include <cstring>

namespace velmar_posix {

std::optional<std::size_t> fill_socket_address(std::string_view path, sockaddr_un& address) {
  if (path.empty() || path.size() >= sizeof(address.sun_path) ||
      path.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  address = sockaddr_un{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  return offsetof(sockaddr_un, sun_path) + path.size() + 1;
}

}  // namespace velmar_posix
