// What a question of --ask shows: for each agent's permission event, the tool, what it
// would run (the whole command or all the arguments) and where, wrapped to the screen.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmar_protocol/json.h"

namespace monitor {

struct QuestionView {
  std::string tool;  // the tool's name, or what the event is ("shell command")
  // What would run, field by field as the event gives it: ("command", "npm test"), or
  // each argument of a tool. Values are plain text; JSON other than strings is compact.
  std::vector<std::pair<std::string, std::string>> fields;
  std::string where;   // the working directory, or empty when the event has none
  std::string server;  // an MCP tool's server, as the event names it (its command or URL)
};

// What `event` of `agent` (the hook's "hook" member) asks to run.
QuestionView question_view(std::string_view agent, std::string_view event_name,
                           const velmar_protocol::Value& event);

// One line: the tool and the first field, shortened to `width` (for lists of questions).
std::string question_summary(const QuestionView& view, std::size_t width);

// The body of a question as lines no wider than `width` columns, each ended by a line
// feed: every field whole, wrapped, continuation lines indented. When the body is longer
// than `max_lines`, its start and its end are shown with the number of lines folded in
// between. Control characters never reach the terminal raw, nor do characters that hide
// or reorder text (bidirectional controls, zero-width characters): they show escaped.
std::string question_body(const QuestionView& view, std::size_t width, std::size_t max_lines);

// `text` cut into pieces of at most `width` columns (as char_columns() counts them: a wide
// character takes two), never inside a character; line feeds in `text` start new pieces.
// A width below 2 counts as 2, so that every character fits.
std::vector<std::string> wrap(std::string_view text, std::size_t width);

// The open questions of --ask in the order they came: the first is the one asked, the
// others wait behind it. `Asking` has a `number`; the queue holds pointers, and an entry
// must be removed before what it points to goes away.
template <class Asking>
class QuestionQueue {
 public:
  void add(Asking* asking) { open_.push_back(asking); }
  void remove(const Asking* asking) { std::erase(open_, asking); }
  Asking* first() const { return open_.empty() ? nullptr : open_.front(); }
  const std::vector<Asking*>& all() const { return open_; }
  // The open question whose number reads `number` in decimal (as ctl gives it), or nullptr.
  Asking* numbered(std::string_view number) const {
    for (Asking* asking : open_) {
      if (std::to_string(asking->number) == number) return asking;
    }
    return nullptr;
  }

 private:
  std::vector<Asking*> open_;
};

}  // namespace monitor
