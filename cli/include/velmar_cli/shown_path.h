// Paths in messages, one form in both programs: the user's own files under ~/.
#pragma once

#include <string>
#include <string_view>

namespace velmar_cli {

// `path` with the home folder `home` at its start written as "~" (~/.claude/settings.json);
// any other path as it is.
std::string shown_path(std::string_view path, std::string_view home);

// `text` with every path in it that starts in `home` written from "~".
std::string with_home_shown(std::string_view text, std::string_view home);

}  // namespace velmar_cli
