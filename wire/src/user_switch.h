// Root doing the file work in another user's folder does it as that user, so that the
// system's own permission checks apply and the files it makes are theirs.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "velmar_protocol/result.h"

namespace wire {

struct UserIds {
  uid_t uid = 0;
  gid_t gid = 0;  // the primary group
  std::string name;
  std::vector<gid_t> groups;  // every group of the user's, the primary one included
};

// The user of uid as the user database records them; nothing without an entry.
std::optional<UserIds> find_user(uid_t uid);

// Takes the user's groups, group and user id (real, effective and saved), for good:
// 0 or an errno.
int become_user(const UserIds& user);

// When this process runs as root and `folder` belongs to another user, goes on as that
// user, as `sudo -u` would start it. `shown` names the folder in the error, which is one
// line saying how to run velmar-wire instead.
velmar_protocol::Result<bool, std::string> act_as_owner_of(const std::string& folder,
                                                           const std::string& shown);

}  // namespace wire
