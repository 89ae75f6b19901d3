// Where the application's socket lives.
#include "velmar_protocol/socket_path.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "user_home.h"

namespace velmar_protocol {
namespace {

// Builds the socket path from the environment first and the user database last, giving an empty
// string when neither supplies a home.
constexpr char SOCKET_VARIABLE[] = "VELMAR_SOCKET";
constexpr char HOME_VARIABLE[] = "HOME";
constexpr std::string_view BELOW_HOME = "Library/Application Support/Velmar/velmar.sock";

}  // namespace

std::string socket_path() {
  // A variable that is set but empty still wins, so the result is then empty.
  if (const char* socket = std::getenv(SOCKET_VARIABLE)) return socket;

  std::optional<std::string> home;
  const char* home_variable = std::getenv(HOME_VARIABLE);
  if (home_variable != nullptr && *home_variable != '\0') {
    home = home_variable;
  } else {
    home = internal::home_from_user_database();
  }
  if (!home) return {};

  std::string path = std::move(*home);
  // Both "/Users/u" and "/Users/u/" end up with one slash before the suffix.
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path.append(BELOW_HOME);
  return path;
}

}  // namespace velmar_protocol
