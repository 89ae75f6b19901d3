// The one-line usage errors of velmar-monitor and velmar-wire.
#include "velmar_cli/usage_error.h"

#include <algorithm>
#include <vector>

namespace velmar_cli {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Edits from a to b, case ignored: insertions, deletions, substitutions and swaps of two
// neighbours (optimal string alignment).
std::size_t distance(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  const std::size_t m = b.size();
  std::vector<std::size_t> d((n + 1) * (m + 1));
  const auto at = [&](std::size_t i, std::size_t j) -> std::size_t& { return d[i * (m + 1) + j]; };
  for (std::size_t i = 0; i <= n; ++i) at(i, 0) = i;
  for (std::size_t j = 0; j <= m; ++j) at(0, j) = j;
  for (std::size_t i = 1; i <= n; ++i) {
    for (std::size_t j = 1; j <= m; ++j) {
      const bool same = lower(a[i - 1]) == lower(b[j - 1]);
      at(i, j) = std::min({at(i - 1, j) + 1, at(i, j - 1) + 1, at(i - 1, j - 1) + (same ? 0 : 1)});
      if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) &&
          lower(a[i - 2]) == lower(b[j - 1])) {
        at(i, j) = std::min(at(i, j), at(i - 2, j - 2) + 1);
      }
    }
  }
  return at(n, m);
}

// The dashes of an option do not count as typed letters.
std::size_t letters(std::string_view word) {
  const std::size_t dashes = std::min(word.find_first_not_of('-'), word.size());
  return word.size() - dashes;
}

}  // namespace

std::optional<std::string_view> nearest(std::string_view typed,
                                        std::span<const std::string_view> names) {
  // A word this long is not near anything: the table stays small.
  constexpr std::size_t LONGEST = 64;
  if (letters(typed) == 0 || typed.size() > LONGEST) return std::nullopt;

  if (letters(typed) >= 2) {
    std::optional<std::string_view> extended;
    int count = 0;
    for (std::string_view name : names) {
      if (name.size() > typed.size() && name.starts_with(typed)) {
        extended = name;
        ++count;
      }
    }
    if (count == 1) return extended;
  }

  // One edit in a short word, two from five letters on, three from nine.
  const std::size_t length = letters(typed);
  const std::size_t allowed = length < 5 ? 1 : length < 9 ? 2 : 3;
  std::optional<std::string_view> best;
  std::size_t best_distance = allowed + 1;
  bool tie = false;
  for (std::string_view name : names) {
    const std::size_t d = distance(typed, name);
    if (d < best_distance) {
      best = name;
      best_distance = d;
      tie = false;
    } else if (d == best_distance) {
      tie = true;
    }
  }
  if (!best || tie) return std::nullopt;
  return best;
}

std::string suggestion(std::string_view typed, std::span<const std::string_view> names) {
  const auto name = nearest(typed, names);
  return name ? " (did you mean " + std::string(*name) + "?)" : std::string();
}

std::string unknown(std::string_view kind, std::string_view typed,
                    std::span<const std::string_view> names) {
  return "unknown " + std::string(kind) + ": " + std::string(typed) + suggestion(typed, names);
}

std::string unknown(std::string_view kind, std::string_view typed,
                    std::initializer_list<std::string_view> names) {
  return unknown(kind, typed, std::span<const std::string_view>(names.begin(), names.size()));
}

std::string error_line(std::string_view program, std::string_view message) {
  return std::string(program) + ": " + std::string(message) + "; try --help\n";
}

}  // namespace velmar_cli
