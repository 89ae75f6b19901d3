// Taking on the identity of a folder's owner.
#include "user_switch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace wire {

velmar_protocol::Result<bool, std::string> act_as_owner_of(const std::string& folder,
                                                           const std::string& shown) {
  if (::geteuid() != 0) return true;
  struct stat st;
  // A folder that cannot be looked at is reported by the file work itself.
  if (::stat(folder.c_str(), &st) != 0 || st.st_uid == 0) return true;
  const std::string owner = std::to_string(st.st_uid);
  const std::optional<UserIds> user = find_user(st.st_uid);
  if (!user) {
    return velmar_protocol::fail(shown + " belongs to uid " + owner +
                                 ", which the user database does not list: run velmar-wire as "
                                 "that user, not as root");
  }
  if (const int error = become_user(*user); error != 0) {
    return velmar_protocol::fail("cannot act as " + user->name + ", who owns " + shown + " (" +
                                 std::strerror(error) + "): run it as that user: sudo -u " +
                                 user->name + " velmar-wire ...");
  }
  return true;
}

}  // namespace wire
