// A user's ids on Linux, from the local user and group files.
//
// The C library's lookup would load the system's name-service modules at run time, which a
// statically linked program cannot do safely, so the files are read directly: a user known
// only to a network directory is taken as one without an entry.
#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <string_view>

#include "user_switch.h"

namespace wire {
namespace {

// The colon-separated fields of a line of /etc/passwd or /etc/group.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t colon = line.find(':');
    out.push_back(line.substr(0, colon));
    if (colon == std::string_view::npos) return out;
    line.remove_prefix(colon + 1);
  }
}

template <typename Id>
bool read_id(std::string_view text, Id& id) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
  return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::optional<UserIds> find_user(uid_t uid) {
  std::ifstream users("/etc/passwd");
  std::optional<UserIds> found;
  for (std::string line; !found && std::getline(users, line);) {
    // name:password:uid:gid:comment:home:shell
    const std::vector<std::string_view> f = fields(line);
    UserIds user;
    if (f.size() < 4 || f[0].empty() || !read_id(f[2], user.uid) || user.uid != uid ||
        !read_id(f[3], user.gid)) {
      continue;
    }
    user.name = f[0];
    user.groups.push_back(user.gid);
    found = std::move(user);
  }
  if (!found) return std::nullopt;
  std::ifstream groups("/etc/group");
  for (std::string line; std::getline(groups, line);) {
    // name:password:gid:member,member,...
    const std::vector<std::string_view> f = fields(line);
    gid_t gid = 0;
    if (f.size() < 4 || !read_id(f[2], gid)) continue;
    for (std::string_view members = f[3]; !members.empty();) {
      const std::size_t comma = members.find(',');
      if (members.substr(0, comma) == found->name &&
          std::find(found->groups.begin(), found->groups.end(), gid) == found->groups.end()) {
        found->groups.push_back(gid);
      }
      members.remove_prefix(comma == std::string_view::npos ? members.size() : comma + 1);
    }
  }
  return found;
}

int become_user(const UserIds& user) {
  if (::setgroups(user.groups.size(), user.groups.data()) != 0 ||
      ::setresgid(user.gid, user.gid, user.gid) != 0 ||
      ::setresuid(user.uid, user.uid, user.uid) != 0) {
    return errno;
  }
  return 0;
}

}  // namespace wire
