// The user database on macOS: the system's lookup, which also asks directory services.
#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "user_home.h"

namespace velmar_protocol::internal {
namespace {

// Used when the system gives no size for the lookup's buffer.
constexpr std::size_t DEFAULT_PASSWD_BUFFER_BYTES = 512;

}  // namespace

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

}  // namespace velmar_protocol::internal
