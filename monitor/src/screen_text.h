// Text as a terminal shows it: how many columns each character takes, and the characters
// that must never reach the terminal raw.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace monitor {

// The columns a terminal gives the code point `c`: 2 for East Asian wide and fullwidth
// characters and emoji shown as pictures, 0 for combining marks and other characters
// drawn over their neighbour, 1 for the rest. Control characters count as the six columns
// of their escaped form (\u0007), which is how they are shown.
std::size_t char_columns(char32_t c);

// Whether `c` could upset the terminal or hide or reorder the text around it: C0 and C1
// controls and DEL, the bidirectional controls, and zero-width and invisible format
// characters.
bool is_hidden_or_control(char32_t c);

// The code point that starts at `text[i]`, and how many bytes it takes. A byte that does
// not start well-formed UTF-8 reads as itself (0x80 to 0xFF), one byte long.
struct CodePoint {
  char32_t value;
  std::size_t bytes;
};
CodePoint code_point_at(std::string_view text, std::size_t i);

// The columns `text` (UTF-8) takes on one line of the screen.
std::size_t text_columns(std::string_view text);

// `text` with every character of is_hidden_or_control() written as an escape, \u202e or
// \u0007 (a byte that is not UTF-8 as \xff), so that what shows is what is there. Line
// feeds stay when `keep_line_feeds`.
std::string escape_hidden(std::string_view text, bool keep_line_feeds = true);

}  // namespace monitor
