// Paths in messages: the user's own files under ~/.
#include "velmar_cli/shown_path.h"

namespace velmar_cli {
namespace {

// The home folder without trailing slashes; empty when it is "/" or not set, so that no
// path is shortened.
std::string_view trimmed(std::string_view home) {
  while (!home.empty() && home.back() == '/') home.remove_suffix(1);
  return home;
}

}  // namespace

std::string shown_path(std::string_view path, std::string_view home) {
  home = trimmed(home);
  if (home.empty() || !path.starts_with(home) || path.size() <= home.size() ||
      path[home.size()] != '/') {
    return std::string(path);
  }
  return "~" + std::string(path.substr(home.size()));
}

std::string with_home_shown(std::string_view text, std::string_view home) {
  home = trimmed(home);
  if (home.empty()) return std::string(text);
  std::string result;
  std::size_t from = 0;
  for (std::size_t at = text.find(home); at != std::string_view::npos;
       at = text.find(home, at + 1)) {
    // Only a path that starts there: at the start of the text or after a space, a quote or
    // an opening bracket, and followed by a slash.
    const bool starts = at == 0 || text[at - 1] == ' ' || text[at - 1] == '"' ||
                        text[at - 1] == '(' || text[at - 1] == '\'';
    const std::size_t after = at + home.size();
    if (!starts || after >= text.size() || text[after] != '/') continue;
    result.append(text.substr(from, at - from)).append("~");
    from = after;
  }
  return result.append(text.substr(from));
}

}  // namespace velmar_cli
