// Where the application's socket lives.
#include "velmar_protocol/socket_path.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmar_protocol {
namespace {

constexpr char SOCKET_VARIABLE[] = "VELMAR_SOCKET";
constexpr char HOME_VARIABLE[] = "HOME";
constexpr std::string_view BELOW_HOME = "Library/Application Support/Velmar/velmar.sock";
// Used when the system gives no size for the user-database buffer.
constexpr std::size_t DEFAULT_PASSWD_BUFFER_BYTES = 512;

// The current user's home directory from the user database, in one attempt.
std::optional<std::string> home_from_user_database() {
  const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  const std::size_t size =
      suggested < 0 ? DEFAULT_PASSWD_BUFFER_BYTES : static_cast<std::size_t>(suggested);
  std::vector<char> buffer(size);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_dir == nullptr) {
    return std::nullopt;
  }
  return std::string(found->pw_dir);
}

}  // namespace

std::string socket_path() {
  if (const char* socket = std::getenv(SOCKET_VARIABLE)) return socket;

  std::optional<std::string> home;
  const char* home_variable = std::getenv(HOME_VARIABLE);
  if (home_variable != nullptr && *home_variable != '\0') {
    home = home_variable;
  } else {
    home = home_from_user_database();
  }
  if (!home) return {};

  std::string path = std::move(*home);
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path.append(BELOW_HOME);
  return path;
}

}  // namespace velmar_protocol
