// Cutting white space from both ends of a piece of text.
#pragma once

#include <algorithm>
#include <string_view>

namespace monitor {

// `text` without the spaces, tabs, carriage returns and line feeds around it.
inline std::string_view strip(std::string_view text) {
  constexpr std::string_view SPACE = " \t\r\n";
  text.remove_prefix(std::min(text.find_first_not_of(SPACE), text.size()));
  text.remove_suffix(text.size() - std::min(text.find_last_not_of(SPACE) + 1, text.size()));
  return text;
}

}  // namespace monitor
