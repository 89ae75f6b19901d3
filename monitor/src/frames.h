// The frames the monitor sends, each one line of compact JSON ended by a line feed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "options.h"
#include "velmar_protocol/json.h"

namespace monitor {

// The frame that answers nothing: the hook then prints what it prints when no application
// is running (nothing, or Cursor's explicit allow), so every agent goes on as without one.
constexpr std::string_view NO_ANSWER_FRAME = "{\"hold\":false}\n";
constexpr std::string_view HOLD_FRAME = "{\"hold\":true}\n";

// How deep `value` nests: 0 for a scalar, 1 for an array or object of scalars.
std::size_t nesting_depth(const velmar_protocol::Value& value);

// {"output":<output>}: a Reply. `output` must nest at most MAX_OUTPUT_DEPTH levels, or the
// hook refuses the frame.
std::string reply_frame(const velmar_protocol::Value& output);

// The answer to a relayed event (NO_ANSWER_FRAME without --reply), and the whole control
// reply --ctl-reply sets ({"output":{}} without it).
std::string relay_reply_frame(const Options& options);
std::string control_reply_frame(const Options& options);

// {"output":<output>} for a control request the monitor answers itself.
std::string control_output_frame(const velmar_protocol::Value& output);

}  // namespace monitor
