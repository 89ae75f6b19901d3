// The one-line usage errors of velmar-monitor and velmar-wire, worded alike in both.
#pragma once

#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmar_cli {

// The name in `names` that `typed` most likely misspells: the only one it is a prefix of
// (at least two characters typed), else the nearest within a small number of edits
// (letters left out, added, changed or swapped, case ignored). Nothing when no name is
// near enough or two are equally near.
std::optional<std::string_view> nearest(std::string_view typed,
                                        std::span<const std::string_view> names);

// " (did you mean <name>?)" when a name is near `typed`, else nothing.
std::string suggestion(std::string_view typed, std::span<const std::string_view> names);

// "unknown <kind>: <typed>", with " (did you mean <name>?)" when a name is near.
std::string unknown(std::string_view kind, std::string_view typed,
                    std::span<const std::string_view> names);
std::string unknown(std::string_view kind, std::string_view typed,
                    std::initializer_list<std::string_view> names);

// The line a program prints on standard error for a usage error:
// "<program>: <message>; try --help\n".
std::string error_line(std::string_view program, std::string_view message);

}  // namespace velmar_cli
