// What ctl snapshot tells of the open questions, within the size of reply ctl reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "question.h"
#include "velmar_protocol/json.h"

namespace monitor {

// The room the questions of a snapshot share, as compact JSON: ctl reads replies of up to
// 8 MiB, and the rest of the reply (the table of what fired) has its own bound.
constexpr std::size_t SNAPSHOT_QUESTIONS_BYTES = 6 << 20;

// The length of `text` as a JSON string literal, quotes included.
std::size_t json_string_bytes(std::string_view text);

// `text` whole when its JSON string literal takes at most `budget` bytes; otherwise its
// start, cut at a character boundary, and a note of how many bytes were left out, the
// whole within `budget` bytes of JSON (and never less than the note).
std::string within_json_bytes(std::string_view text, std::size_t budget);

struct SnapshotQuestion {
  std::uint64_t number = 0;
  std::string_view agent;
  std::string_view event;
  const QuestionView* view = nullptr;
  long long seconds_left = 0;
};

// One question of the snapshot: its number, agent and event always whole; what it would
// run (the tool, each field of its input and where) shortened so that the object takes
// about `budget` bytes at most. Fields that get no room are named in a note member "…".
velmar_protocol::Value snapshot_question(const SnapshotQuestion& question, std::size_t budget);

}  // namespace monitor
