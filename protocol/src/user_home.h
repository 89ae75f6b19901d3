// The current user's home directory as the system's user database records it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace velmar_protocol::internal {

// In one attempt; nothing when the user has no entry or the lookup fails. The directory
// is returned as recorded, even when empty.
std::optional<std::string> home_from_user_database();

// Linux: the home directory of `uid` in a file laid out as /etc/passwd (what
// home_from_user_database reads for the current user).
std::optional<std::string> home_in_user_file(const char* path, uid_t uid);

}  // namespace velmar_protocol::internal
