// The frames the monitor sends.
#include "frames.h"

#include <algorithm>
#include <cassert>
#include <utility>

#include "velmar_protocol/messages.h"

namespace monitor {

using velmar_protocol::Value;

// Recurses once per level, so stack use grows with the nesting. An empty array or object still
// counts as 1, and {"a":[1]} gives 2: 0 for the number, 1 for the array, 2 for the object.
std::size_t nesting_depth(const Value& value) {
  std::size_t inner = 0;
  if (value.is_array()) {
    for (const Value& element : value.as_array()) inner = std::max(inner, nesting_depth(element));
  } else if (value.is_object()) {
    for (const auto& member : value.as_object()) {
      inner = std::max(inner, nesting_depth(member.value));
    }
  } else {
    return 0;
  }
  return inner + 1;
}

std::string reply_frame(const Value& output) {
  // Measures `output` alone, without the object wrapped around it below; a build with NDEBUG skips
  // the check.
  assert(nesting_depth(output) <= velmar_protocol::MAX_OUTPUT_DEPTH);
  velmar_protocol::Object reply;
  reply.set("output", output);
  return velmar_protocol::encode(Value(std::move(reply)));
}

std::string relay_reply_frame(const Options& options) {
  if (!options.reply_output) return std::string(NO_ANSWER_FRAME);
  return reply_frame(*options.reply_output);
}

std::string control_reply_frame(const Options& options) {
  // A reply set in the options is encoded as it stands, not wrapped in "output" as the fallback
  // is.
  return options.ctl_reply ? velmar_protocol::encode(*options.ctl_reply)
                           : control_output_frame(Value(velmar_protocol::Object()));
}

// Builds the same shape as reply_frame, but asserts no depth limit.
std::string control_output_frame(const Value& output) {
  velmar_protocol::Object reply;
  reply.set("output", output);
  return velmar_protocol::encode(Value(std::move(reply)));
}

}  // namespace monitor
