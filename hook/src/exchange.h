// One relay request to the application and its final frame back.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "transport/clock.h"
#include "transport/unix/connection.h"
#include "velmar_protocol/json.h"
#include "velmar_protocol/messages.h"

namespace relay {

// Strings longer than this many bytes are emptied when a request must be trimmed, in the
// values at these paths of member names from the top of the event, and nowhere else.
constexpr std::size_t STRING_LIMIT_BYTES = 4096;
inline constexpr std::string_view TOOL_INPUT_PATH[] = {"tool_input"};
inline constexpr std::string_view TOOL_RESPONSE_PATH[] = {"tool_response"};
inline constexpr std::string_view TOOL_CALL_ARGS_PATH[] = {"toolCall", "args"};
inline constexpr std::span<const std::string_view> TRIM_PATHS[] = {
    TOOL_INPUT_PATH, TOOL_RESPONSE_PATH, TOOL_CALL_ARGS_PATH};

// Empties, in place, every string longer than STRING_LIMIT_BYTES inside value.
void blank_large_strings(velmar_protocol::Value& value);

// The request's line, trimmed once when it is longer than MAX_FRAME_BYTES; nothing when
// it cannot be sent (encoding failed, or still too long).
std::optional<std::string> encode_for_sending(velmar_protocol::RelayRequest& request);

// Sends the request and returns the final frame; nothing on any failure. Blocks about
// 1 second at most, or about 591 seconds when the application holds.
std::optional<velmar_protocol::AppFrame> exchange(velmar_protocol::RelayRequest request);

// The same in two steps, for a request line already encoded (and trimmed where needed):
// the line can be released once it is sent. send_line takes the reply deadline (1 second)
// just before it opens the connection, waits at most 300 ms for the connection, and sends
// within the reply deadline; final_frame reads the answer, and after a Hold the one more
// frame within 590 seconds. The connection is closed when the SentRequest goes.
struct SentRequest {
  transport::unix::Connection connection;
  transport::Deadline reply_deadline;
};
std::optional<SentRequest> send_line(std::string_view line);
std::optional<velmar_protocol::AppFrame> final_frame(SentRequest& sent);

}  // namespace relay
