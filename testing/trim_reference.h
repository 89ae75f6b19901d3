// Test and fuzzing support: the trimmed compact form worked out on a value, as the
// reference that the text path's trimming is checked against.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "velmar_protocol/compact_text.h"
#include "velmar_protocol/json.h"

namespace testing_support {

// Empties every string longer than limit in v, at any depth.
inline void empty_long_strings(velmar_protocol::Value& v, std::size_t limit) {
  if (v.is_string()) {
    if (v.as_string().size() > limit) v.as_string().clear();
  } else if (v.is_array()) {
    for (velmar_protocol::Value& e : v.as_array()) empty_long_strings(e, limit);
  } else if (v.is_object()) {
    for (velmar_protocol::Member& m : v.as_object()) empty_long_strings(m.value, limit);
  }
}

// The compact form of v with the trimming of `options` applied to it.
inline std::string tree_trimmed(velmar_protocol::Value v,
                                const velmar_protocol::CompactOptions& options) {
  if (v.is_object()) {
    for (const std::span<const std::string_view> path : options.trim_paths) {
      velmar_protocol::Value* at = &v;
      for (const std::string_view name : path) {
        at = at->is_object() ? at->find(name) : nullptr;
        if (at == nullptr) break;
      }
      if (at != nullptr) empty_long_strings(*at, options.string_limit);
    }
  }
  return velmar_protocol::to_compact(v);
}

}  // namespace testing_support
