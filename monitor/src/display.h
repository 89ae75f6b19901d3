// How the monitor shows a request: a few summary lines and the JSON in indented form.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "velmar_protocol/json.h"

namespace monitor {

enum class RequestKind { kRelay, kControl, kUnknown };

// A relayed event has "app", a control request has "ctl".
RequestKind request_kind(const velmar_protocol::Value& request);

// A relayed event's agent ("app") and event name ("hook_event_name", else "hookEventName",
// in the event), when they are strings; else nullptr.
const std::string* agent_name(const velmar_protocol::Value& request);
const std::string* event_name(const velmar_protocol::Value& request);

// Whether the event's "hook_event_name" may be the member that velmar-hook appends from
// its event argument. The hook appends it as the last member, and only to an object that
// has neither "hook_event_name" nor "hookEventName". The request cannot tell that member
// from one the agent itself sent last, so true means "appended, or sent last".
bool event_name_maybe_appended(const velmar_protocol::Value& event);

struct DisplayOptions {
  bool full = false;       // show every string, object and array whole
  std::size_t width = 80;  // strings longer than this many bytes are shortened
  // Objects and arrays with more members are cut to this many and a note of the rest.
  std::size_t fold_members = 40;
};

// `text` itself when it is at most `limit` bytes long; otherwise its start, cut at a
// character boundary, followed by a note of how many bytes were left out. The result
// is never longer than `limit` bytes plus the note.
std::string shorten(std::string_view text, std::size_t limit);

// Applies shorten() to every string value inside `value` (member names stay whole).
void shorten_strings(velmar_protocol::Value& value, std::size_t limit);

// Cuts every object and array inside `value` that has more than `limit` members to its
// first `limit`, followed by a note of how many were left out: a member "…" of an object,
// an element of an array, each a string such as "(960 more members)".
void fold_members(velmar_protocol::Value& value, std::size_t limit);

// The request as lines of text, each ended by a line feed. Text that could upset a
// terminal (control characters) is shown as a JSON string literal; characters that hide
// or reorder text are shown escaped (escape_hidden()).
std::string describe_request(const velmar_protocol::Value& request, const DisplayOptions& options);

}  // namespace monitor
