// One relay request to the application and its final frame back. The request line is
// written here and only here, on two paths that give the same bytes: from the event's
// value (encode_for_sending), and, as the fast path for events that repeat no member name,
// straight from the event's text (write_request_line).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "transport/clock.h"
#include "event_input.h"
#include "transport/unix/connection.h"
#include "velmar_protocol/compact_text.h"
#include "velmar_protocol/json.h"
#include "velmar_protocol/messages.h"

namespace relay {

// The member the relay appends to an object event that names no event.
inline constexpr std::string_view EVENT_NAME_KEY = "hook_event_name";

// The trim rule. A request line longer than MAX_FRAME_BYTES is trimmed once: strings
// longer than this many bytes (decoded) are emptied in the values at these paths of member
// names from the top of the event (through objects only), and nowhere else. A line still
// too long is not sent. Each path applies it to its own form of the event:
// blank_large_strings() to the value, the compact-text write to the text.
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

// The same line from the event's text, for an event that `scan` (made with TRIM_PATHS and
// STRING_LIMIT_BYTES) found valid and without repeated names: `envelope`'s members (its
// hook unused), the event in compact form with "hook_event_name": `appended` as its last
// member, then the tail. Written over the event's own bytes in `input` where their room
// allows, else into `own`; `input`'s bytes may be overwritten.
std::optional<std::string_view> write_request_line(EventBytes& input,
                                                   const velmar_protocol::CompactScan& scan,
                                                   const velmar_protocol::RelayRequest& envelope,
                                                   std::optional<std::string_view> appended,
                                                   std::string& own);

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
