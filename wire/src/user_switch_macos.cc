// A user's ids on macOS, through the system's lookup, which also asks directory services.
#include <pwd.h>
#include <sys/param.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "user_switch.h"

namespace wire {
namespace {

// Used when the system gives no size for the lookup's buffer.
constexpr std::size_t DEFAULT_PASSWD_BUFFER_BYTES = 512;
// More groups than any system allows one user.
constexpr std::size_t MAX_GROUPS = 65536;

}  // namespace

std::optional<UserIds> find_user(uid_t uid) {
  const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested < 0 ? DEFAULT_PASSWD_BUFFER_BYTES
                                         : static_cast<std::size_t>(suggested));
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  UserIds user;
  user.uid = found->pw_uid;
  user.gid = found->pw_gid;
  user.name = found->pw_name;
  // getgrouplist(3) takes and gives the groups as int, and says how many there are when
  // the list is too short.
  std::vector<int> groups(NGROUPS_MAX);
  int count = static_cast<int>(groups.size());
  while (::getgrouplist(user.name.c_str(), static_cast<int>(user.gid), groups.data(), &count) < 0) {
    if (groups.size() >= MAX_GROUPS) return std::nullopt;
    groups.resize(groups.size() * 2);
    count = static_cast<int>(groups.size());
  }
  for (int i = 0; i < count; ++i) user.groups.push_back(static_cast<gid_t>(groups[i]));
  return user;
}

int become_user(const UserIds& user) {
  // setgroups(2) takes at most NGROUPS_MAX groups; the first ones are the primary group and
  // the user's own. setuid(2) run by the super-user sets the real, effective and saved ids.
  const int count = static_cast<int>(std::min<std::size_t>(user.groups.size(), NGROUPS_MAX));
  if (::setgroups(count, user.groups.data()) != 0 || ::setgid(user.gid) != 0 ||
      ::setuid(user.uid) != 0) {
    return errno;
  }
  return 0;
}

}  // namespace wire
