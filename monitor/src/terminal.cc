// What the monitor knows of the terminal it shows things on.
#include "terminal.h"

#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>

#include "velmar_posix/write_all.h"

namespace monitor {
namespace {

// Writes text to a descriptor, formats delays and the local time, and works out the size and
// colour an output can take. Both size queries ask the kernel first, then go through number_from
// to an environment variable, and end at these defaults. No function keeps state between calls.
constexpr std::size_t DEFAULT_WIDTH = 80;
constexpr std::size_t DEFAULT_ROWS = 24;

std::size_t number_from(const char* variable, std::size_t otherwise) {
  if (const char* value = std::getenv(variable)) {
    const std::string_view text = value;
    std::size_t number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    // The whole value has to parse: "80x" stops before the x and "0" is not positive, so both give
    // the default.
    if (error == std::errc() && end == text.data() + text.size() && number > 0) return number;
  }
  return otherwise;
}

}  // namespace

void print_to(int fd, std::string_view text) {
  // An output that is gone is no reason to stop.
  static_cast<void>(velmar_posix::write_all(fd, text));
}

void print(std::string_view text) { print_to(STDOUT_FILENO, text); }

std::string seconds_text(std::chrono::milliseconds delay) {
  const auto ms = delay.count();
  std::string text = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    // Adding 1000 keeps leading zeros: 1050 ms leaves 50, which becomes "1050", then "050", then
    // "05", giving "1.05 s".
    std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
    while (fraction.back() == '0') fraction.pop_back();
    text += "." + fraction;
  }
  return text + " s";
}

std::string clock_time() {
  const time_t now = ::time(nullptr);
  tm local{};
  // The question marks stay when the local time cannot be had, so the prefix keeps its width.
  char text[16] = "??:??:??";
  if (::localtime_r(&now, &local) != nullptr) ::strftime(text, sizeof text, "%H:%M:%S", &local);
  return std::string("[") + text + "] ";
}

std::size_t screen_width(int fd) {
  winsize size{};
  // A terminal can report zero columns; that falls through to COLUMNS too.
  if (::isatty(fd) && ::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
    return size.ws_col;
  }
  return number_from("COLUMNS", DEFAULT_WIDTH);
}

std::size_t screen_rows(int fd) {
  winsize size{};
  if (::isatty(fd) && ::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_row > 0) {
    return size.ws_row;
  }
  return number_from("LINES", DEFAULT_ROWS);
}

bool use_color(ColorMode mode, int fd) {
  switch (mode) {
    case ColorMode::kAlways: return true;
    case ColorMode::kNever: return false;
    case ColorMode::kAuto: break;
  }
  const char* no_color = std::getenv("NO_COLOR");
  const char* term = std::getenv("TERM");
  return ::isatty(fd) && (no_color == nullptr || *no_color == '\0') &&
         (term == nullptr || std::string_view(term) != "dumb");
}

}  // namespace monitor
