// The two process queries behind the ancestry walk; one implementation per OS.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace process_query {

// This process's id.
std::uint32_t self();

// The parent of pid, or nothing when the query fails.
std::optional<std::uint32_t> parent_of(std::uint32_t pid);

// The name of pid as the system reports it (raw bytes, not yet checked or trimmed),
// or nothing when the query fails.
std::optional<std::string> name_of(std::uint32_t pid);

// What the ancestry walk asks of an ancestor: its name and, when `with_parent`, its
// parent, each as the queries above answer. On Linux one read answers both.
struct Facts {
  std::optional<std::string> name;
  std::optional<std::uint32_t> parent;
};
Facts facts_of(std::uint32_t pid, bool with_parent);

}  // namespace process_query
