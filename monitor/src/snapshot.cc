// What ctl snapshot tells of the open questions.
#include "snapshot.h"

#include <algorithm>

namespace monitor {
namespace {

using velmar_protocol::Object;
using velmar_protocol::Value;

// Bytes a member's name and punctuation take besides its value.
constexpr std::size_t MEMBER_OVERHEAD = 4;
// What a question takes besides what it would run: its number, names and time left.
constexpr std::size_t QUESTION_OVERHEAD = 160;
// The least a shortened text is given: room for its start and the note.
constexpr std::size_t MIN_TEXT_BYTES = 64;

std::size_t escaped_bytes(unsigned char c) {
  if (c < 0x20 || c == 0x7F) return 6;
  if (c == '"' || c == '\\') return 2;
  return 1;
}

}  // namespace

std::size_t json_string_bytes(std::string_view text) {
  std::size_t bytes = 2;
  for (char c : text) bytes += escaped_bytes(static_cast<unsigned char>(c));
  return bytes;
}

std::string within_json_bytes(std::string_view text, std::size_t budget) {
  if (json_string_bytes(text) <= budget) return std::string(text);
  // The note takes at most this much: "…(" , 20 digits, " more bytes)".
  constexpr std::size_t NOTE_BYTES = 36;
  const std::size_t room = budget > NOTE_BYTES + 2 ? budget - NOTE_BYTES - 2 : 0;
  std::size_t keep = 0;
  for (std::size_t used = 0; keep < text.size(); ++keep) {
    used += escaped_bytes(static_cast<unsigned char>(text[keep]));
    if (used > room) break;
  }
  // Never cut inside a character: back up over continuation bytes.
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  std::string out(text.substr(0, keep));
  out += "…(" + std::to_string(text.size() - keep) + " more bytes)";
  return out;
}

Value snapshot_question(const SnapshotQuestion& question, std::size_t budget) {
  const QuestionView& view = *question.view;
  Object q;
  q.set("promptId", Value(std::to_string(question.number)));
  q.set("agent", Value(std::string(question.agent)));
  q.set("event", Value(std::string(question.event)));
  std::size_t left = budget > QUESTION_OVERHEAD ? budget - QUESTION_OVERHEAD : 0;
  // Each text gets an equal share of what is left, and gives back what it does not use.
  const auto take = [&left](std::string_view text, std::size_t shares) {
    const std::size_t share = std::max(left / std::max<std::size_t>(shares, 1), MIN_TEXT_BYTES);
    std::string kept = within_json_bytes(text, share);
    left -= std::min(left, json_string_bytes(kept));
    return kept;
  };
  std::size_t texts = view.fields.size() * 2 + 2;  // names and values, tool, where
  q.set("tool", Value(take(view.tool, texts--)));
  const bool has_where = !view.where.empty();
  Object fields;
  std::size_t skipped = 0;
  for (const auto& [label, text] : view.fields) {
    if (left < 2 * MIN_TEXT_BYTES + MEMBER_OVERHEAD) {
      ++skipped;
      continue;
    }
    left -= MEMBER_OVERHEAD;
    std::string name = take(label, texts--);
    std::string value = take(text, texts--);
    fields.set(std::move(name), Value(std::move(value)));
  }
  if (skipped > 0) {
    fields.set("…", Value("(" + std::to_string(skipped) + " more fields left out)"));
  }
  q.set("input", Value(std::move(fields)));
  q.set("cwd", has_where ? Value(take(view.where, 1)) : Value());
  q.set("secondsLeft", Value(question.seconds_left));
  return Value(std::move(q));
}

}  // namespace monitor
