// One relay request to the application and its final frame back.
#pragma once

#include <optional>
#include <string>

#include "velmar_protocol/json.h"
#include "velmar_protocol/messages.h"

namespace relay {

// Strings longer than this many bytes are emptied when a request must be trimmed.
constexpr std::size_t STRING_LIMIT_BYTES = 4096;

// Empties, in place, every string longer than STRING_LIMIT_BYTES inside value.
void blank_large_strings(velmar_protocol::Value& value);

// The request's line, trimmed once when it is longer than MAX_FRAME_BYTES; nothing when
// it cannot be sent (encoding failed, or still too long).
std::optional<std::string> encode_for_sending(velmar_protocol::RelayRequest& request);

// Sends the request and returns the final frame; nothing on any failure. Blocks about
// 1 second at most, or about 591 seconds when the application holds.
std::optional<velmar_protocol::AppFrame> exchange(velmar_protocol::RelayRequest request);

}  // namespace relay
