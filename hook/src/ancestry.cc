// The walk up this process's ancestors, and the foreign-host test.
#include "ancestry.h"

#include "process_query.h"

namespace relay {

Ancestry parent_chain() {
  return parent_chain(process_query::self(), ProcessQueries{process_query::parent_of, process_query::name_of});
}
Ancestry parent_chain(std::uint32_t, const ProcessQueries&) { return {}; }
bool is_foreign(std::string_view, const std::vector<std::string>&, const velmar_protocol::Value&) { return false; }

}  // namespace relay
