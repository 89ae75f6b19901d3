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

struct DisplayOptions {
  bool full = false;        // show every string whole
  std::size_t width = 80;   // strings longer than this many bytes are shortened
};

// `text` itself when it is at most `limit` bytes long; otherwise its start, cut at a
// character boundary, followed by a note of how many bytes were left out. The result
// is never longer than `limit` bytes plus the note.
std::string shorten(std::string_view text, std::size_t limit);

// Applies shorten() to every string value inside `value` (member names stay whole).
void shorten_strings(velmar_protocol::Value& value, std::size_t limit);

// The request as lines of text, each ended by a line feed. Text that could upset a
// terminal (control characters) is shown as a JSON string literal.
std::string describe_request(const velmar_protocol::Value& request, const DisplayOptions& options);

}  // namespace monitor
