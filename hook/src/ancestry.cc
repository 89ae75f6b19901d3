// The walk up this process's ancestors, and the foreign-host test.
#include "ancestry.h"

#include <cstdlib>

#include "velmar_protocol/json.h"

namespace relay {
namespace {

// Ancestors looked at, counting from the direct parent.
constexpr int MAX_ANCESTORS = 8;

}  // namespace

Ancestry parent_chain() {
  return parent_chain(process_query::self(),
                      ProcessQueries{process_query::parent_of, process_query::facts_of});
}

Ancestry parent_chain(std::uint32_t self, const ProcessQueries& queries) {
  Ancestry ancestry;
  std::uint32_t current = self;
  std::optional<std::uint32_t> parent = queries.parent_of(current);
  for (int i = 0; i < MAX_ANCESTORS; ++i) {
    if (!parent || *parent == 0 || *parent == current) break;
    // The ancestor's own parent is asked for only while the walk may go on to it.
    process_query::Facts facts = queries.facts_of(*parent, i + 1 < MAX_ANCESTORS);
    // An ancestor without a usable name is left out; the walk still goes through it.
    if (std::optional<std::string>& name = facts.name;
        name && velmar_protocol::is_valid_utf8(*name)) {
      while (!name->empty() && name->back() == '\0') name->pop_back();
      if (!name->empty()) {
        ancestry.ppids.push_back(*parent);
        ancestry.parent_names.push_back(std::move(*name));
      }
    }
    current = *parent;
    parent = facts.parent;
  }
  return ancestry;
}

bool is_foreign(std::string_view app, const std::vector<std::string>& parent_names,
                bool names_foreign_host) {
  if (app != "claude") return false;
  if (names_foreign_host) return true;
  // Set at all counts, even to the empty string.
  if (std::getenv("CURSOR_VERSION") != nullptr) return true;
  if (std::getenv("GROK_SESSION_ID") != nullptr) return true;
  for (const std::string& name : parent_names) {
    if (name == "cursor-agent" || name == "grok") return true;
  }
  return false;
}

}  // namespace relay
