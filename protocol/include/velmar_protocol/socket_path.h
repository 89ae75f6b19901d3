// Where the application's socket lives.
#pragma once

#include <string>

namespace velmar_protocol {

// VELMAR_SOCKET byte for byte when set (even empty); otherwise the home directory
// (HOME when set and not empty, else the user database) joined with
// "Library/Application Support/Velmar/velmar.sock"; the empty path when there is no home.
// Reads the environment on every call; never fails.
std::string socket_path();

}  // namespace velmar_protocol
