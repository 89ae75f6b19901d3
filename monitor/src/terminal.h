// What the monitor knows of the terminal it shows things on: its size, colour, and the
// small pieces of text every line uses.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace monitor {

// Writes all of `text` to `fd` at once, waiting as long as that takes: only for the lines
// before serving starts and after it ends. While serving, everything goes through Output.
void print_to(int fd, std::string_view text);
void print(std::string_view text);  // to standard output

// A duration as a decimal number of seconds, e.g. "1.5 s".
std::string seconds_text(std::chrono::milliseconds delay);

// "[hh:mm:ss] ", the local time that starts each block of text.
std::string clock_time();

// The width used for wrapping and shortening: the terminal's width when `fd` is one, else
// COLUMNS when it holds a number, else 80. Asked again each time, so it follows resizes.
std::size_t screen_width(int fd);
// The terminal's height in lines, likewise (LINES, else 24).
std::size_t screen_rows(int fd);

enum class ColorMode { kAuto, kAlways, kNever };

// Whether to colour what goes to `fd`: always, never, or (auto) when `fd` is a terminal,
// NO_COLOR is unset or empty and TERM is not "dumb".
bool use_color(ColorMode mode, int fd);

// SGR sequences, or nothing when colour is off.
struct Colors {
  bool on = false;
  std::string_view bold() const { return on ? "\x1b[1m" : ""; }
  std::string_view red() const { return on ? "\x1b[1;31m" : ""; }
  std::string_view green() const { return on ? "\x1b[1;32m" : ""; }
  std::string_view yellow() const { return on ? "\x1b[1;33m" : ""; }
  std::string_view reset() const { return on ? "\x1b[0m" : ""; }
};

}  // namespace monitor
