// One relay request to the application and its final frame back. The request line is
// written here and only here, straight from the event's text: an event whose objects
// repeat a member name is first rewritten without the repeats (fold_repeated_names), so
// that one writer, and one trim, serve every event.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "velmar_posix/clock.h"
#include "event_input.h"
#include "velmar_transport/connection.h"
#include "velmar_protocol/compact_text.h"
#include "velmar_protocol/messages.h"

namespace relay {

// The member the relay appends to an object event that names no event.
inline constexpr std::string_view EVENT_NAME_KEY = "hook_event_name";

// The trim rule. A request line longer than MAX_FRAME_BYTES is trimmed once: strings
// longer than this many bytes (decoded) are emptied in the values at these paths of member
// names from the top of the event (through objects only), and nowhere else. A line still
// too long is not sent. The compact-text write applies it (velmar_protocol/compact_text.h);
// scan_event() measures the event with it.
constexpr std::size_t STRING_LIMIT_BYTES = 4096;
inline constexpr std::string_view TOOL_INPUT_PATH[] = {"tool_input"};
inline constexpr std::string_view TOOL_RESPONSE_PATH[] = {"tool_response"};
inline constexpr std::string_view TOOL_CALL_ARGS_PATH[] = {"toolCall", "args"};
inline constexpr std::span<const std::string_view> TRIM_PATHS[] = {
    TOOL_INPUT_PATH, TOOL_RESPONSE_PATH, TOOL_CALL_ARGS_PATH};

// The event's text that the request line is written from: the bytes read, or for an event
// whose objects repeat a member name, its folded form (see fold_repeated_names).
struct EventText {
  EventBytes read;     // empty once folded
  std::string folded;  // a JSON text is never empty: empty when not folded
  std::string_view view() const { return folded.empty() ? read.view() : folded; }
};

// Rewrites the text in compact form with each member name once per object, where reading it
// into a value puts it (the first position, the last value); false when it is not one JSON
// text. The bytes read are released as soon as they are read into the value, the value as
// soon as the compact form is written.
bool fold_repeated_names(EventText& text);

// The request's line: `envelope`'s members (its hook unused), the event in compact form
// with "hook_event_name": `appended` as its last member, then the tail; trimmed once when
// it is longer than MAX_FRAME_BYTES, nothing when still too long. `scan` is the event's
// scan (made with TRIM_PATHS and STRING_LIMIT_BYTES), which found it valid and without
// repeated names. Written over the bytes read where their room allows, else into `own`;
// the bytes read may be overwritten.
std::optional<std::string_view> write_request_line(EventText& text,
                                                   const velmar_protocol::CompactScan& scan,
                                                   const velmar_protocol::RelayRequest& envelope,
                                                   std::optional<std::string_view> appended,
                                                   std::string& own);

// The exchange for a request line (see write_request_line): the line can be released once
// it is sent. send_line takes the reply deadline (1 second) just before it opens the
// connection, waits at most 300 ms for the connection, and sends within the reply
// deadline; final_frame reads the answer, and after a Hold the one more frame within 590
// seconds. The connection is closed when the SentRequest goes.
struct SentRequest {
  transport::unix::Connection connection;
  velmar_posix::Deadline reply_deadline;
};
std::optional<SentRequest> send_line(std::string_view line);
std::optional<velmar_protocol::AppFrame> final_frame(SentRequest& sent);

}  // namespace relay
