// The request line: the one line the relay sends for an event, written straight from the
// event's text. An event whose objects repeat a member name is first rewritten without the
// repeats (fold_repeated_names), so that one writer, and one trim, serve every event.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "event_input.h"
#include "velmar_protocol/compact_text.h"
#include "velmar_protocol/messages.h"

namespace relay {

// The member the relay appends to an object event that names no event.
inline constexpr std::string_view EVENT_NAME_KEY = "hook_event_name";

// The trim rule. A request line longer than MAX_FRAME_BYTES is trimmed once: strings
// longer than this many bytes (decoded) are emptied in the values at these paths of member
// names from the top of the event (through objects only), and nowhere else. A line still
// too long is not sent. The compact-text write applies it (velmar_protocol/compact_text.h);
// measure_event() measures the event with it.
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

// What the relay decides from the event itself.
struct EventFacts {
  bool is_object = false;
  bool names_event = false;               // "hook_event_name" or "hookEventName" at the top
  bool names_foreign_host = false;        // one of FOREIGN_HOST_KEYS at the top
  std::optional<std::string> event_name;  // "hook_event_name" when it is a string
  friend bool operator==(const EventFacts& a, const EventFacts& b) = default;
};

// Checks the event's text and measures its compact form (see compact_text.h), watching the
// members that the facts come from and trimming as write_request_line does.
velmar_protocol::CompactScan measure_event(std::string_view text);
// The event's text as the request line is written from it, and its scan: valid, and
// folded (see fold_repeated_names) when it repeated a member name. Nothing when the text
// is not one JSON text.
struct PreparedEvent {
  EventText text;
  velmar_protocol::CompactScan scan;
};
std::optional<PreparedEvent> prepare_event(EventBytes input);

// Meaningful when the scan found the text valid and without repeated names.
EventFacts facts_of(const velmar_protocol::CompactScan& scan);

// The name to append as "hook_event_name", the event's last member: the command line's
// event name, when the event is an object that names no event and the name is UTF-8.
std::optional<std::string_view> name_to_append(const EventFacts& facts,
                                               std::optional<std::string_view> name);

}  // namespace relay
