// Unix-domain sockets: the address of a socket file and a new socket, as every program
// here makes them.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

#include "velmar_posix/unique_fd.h"

namespace velmar_posix {

// Fills `address` for the socket file at `path` and returns the length to give bind() or
// connect() with it. Nothing, and `address` untouched, when the path is empty (which
// would name Linux's abstract namespace), holds a NUL byte or does not fit sun_path with
// its NUL. The programs' own limit, MAX_SOCKET_PATH_BYTES (socket_path_limit.h), is the
// caller's to check.
std::optional<std::size_t> fill_socket_address(std::string_view path, sockaddr_un& address);

// A new Unix-domain stream socket, closed on exec and, when asked, non-blocking; not valid,
// with errno set, when it cannot be made. (per OS: Linux sets the flags as it creates the
// socket, macOS right after)
UniqueFd new_unix_socket(bool nonblocking = false);

// Connects the non-blocking socket `fd` to `address` (`size` bytes, as fill_socket_address
// gives) and waits at most `wait` for the connection to be made: 0 once it is, ETIMEDOUT
// when the wait runs out, otherwise the error number of the failure. A wait cut short by a
// signal goes on with the time left.
int connect_within(int fd, const sockaddr_un& address, socklen_t size,
                   std::chrono::milliseconds wait);

}  // namespace velmar_posix
