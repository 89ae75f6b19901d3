// A unified diff between two texts, for showing a change before it is made.
#pragma once

#include <string>
#include <string_view>

namespace wire {

// The lines that differ with three lines of context, under "--- old_name" and
// "+++ new_name"; the empty string when the texts are equal.
std::string unified_diff(std::string_view old_text, std::string_view new_text,
                         std::string_view old_name, std::string_view new_name);

}  // namespace wire
