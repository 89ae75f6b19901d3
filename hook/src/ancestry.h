// Who started this process: the walk up its ancestors, and the test for events that
// another host started under the name "claude".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "process_query.h"

namespace relay {

// Two aligned lists, from the direct parent upward.
struct Ancestry {
  std::vector<std::uint32_t> ppids;
  std::vector<std::string> parent_names;
  friend bool operator==(const Ancestry& a, const Ancestry& b) = default;
};

// The process queries the walk uses; tests pass a fake process table.
struct ProcessQueries {
  std::optional<std::uint32_t> (*parent_of)(std::uint32_t pid);  // for the walk's start
  process_query::Facts (*facts_of)(std::uint32_t pid, bool with_parent);
};

// Looks at no more than 8 ancestors. Never fails: returns what it gathered.
Ancestry parent_chain();
Ancestry parent_chain(std::uint32_t self, const ProcessQueries& queries);

// Top-level members of an event that only another host's events carry.
inline constexpr std::string_view FOREIGN_HOST_KEYS[] = {"cursor_version", "workspaceRoot"};

// true when an event that came in as "claude" was started by Cursor or Grok.
// `names_foreign_host`: the event is an object with one of FOREIGN_HOST_KEYS at its top.
bool is_foreign(std::string_view app, const std::vector<std::string>& parent_names,
                bool names_foreign_host);

}  // namespace relay
