// What a question of --ask shows.
#include "question.h"

#include <algorithm>

#include "screen_text.h"

namespace monitor {
namespace {

using velmar_protocol::Value;

const Value* first_of(const Value& event, std::initializer_list<std::string_view> pointers) {
  for (std::string_view pointer : pointers) {
    if (const Value* found = event.pointer(pointer)) return found;
  }
  return nullptr;
}

// Control characters other than the line feed, and characters that hide or reorder text,
// as escapes, so that they show.
std::string visible(std::string_view text) { return escape_hidden(text); }

std::string text_of(const Value& value) {
  return value.is_string() ? visible(value.as_string())
                           : visible(velmar_protocol::to_compact(value));
}

// Arguments some agents send as a JSON text inside a string (Copilot's toolArgs, Cursor's
// MCP tool_input): read, when they read as an object or array.
const Value* arguments(const Value* found, Value& parsed) {
  if (found == nullptr || !found->is_string()) return found;
  auto value = velmar_protocol::parse(found->as_string());
  if (!value || !(value.value().is_object() || value.value().is_array())) return found;
  parsed = std::move(value.value());
  return &parsed;
}

}  // namespace

QuestionView question_view(std::string_view agent, std::string_view event_name,
                           const Value& event) {
  QuestionView view;
  if (const Value* name = first_of(event, {"/tool_name", "/toolName", "/toolCall/name"})) {
    view.tool = text_of(*name);
  }
  Value parsed;
  const Value* args = arguments(
      first_of(event, {"/tool_input", "/toolInput", "/toolArgs", "/toolCall/args"}), parsed);
  const bool shell = agent == "cursor" && event_name == "beforeShellExecution";
  if (shell) {
    view.tool = "shell command";
    if (const Value* command = event.find("command"))
      view.fields.emplace_back("command", text_of(*command));
  } else if (args != nullptr && args->is_object()) {
    for (const auto& member : args->as_object()) {
      view.fields.emplace_back(visible(member.key), text_of(member.value));
    }
  } else if (args != nullptr) {
    view.fields.emplace_back("arguments", text_of(*args));
  }
  if (agent == "cursor" && event_name == "beforeMCPExecution") {
    if (const Value* server = first_of(event, {"/command", "/url"})) view.server = text_of(*server);
  }
  if (view.tool.empty()) view.tool = "(no tool named)";

  // Where it would run: the tool's own directory, else the event's, else the workspace's.
  if (const Value* dir = first_of(event, {"/tool_input/working_directory", "/toolCall/args/Cwd",
                                          "/cwd", "/workspace_roots/0", "/workspacePaths/0"})) {
    view.where = text_of(*dir);
  }
  return view;
}

std::string question_summary(const QuestionView& view, std::size_t width) {
  std::string text = view.tool;
  if (!view.fields.empty()) text += ": " + view.fields.front().second;
  std::replace(text.begin(), text.end(), '\n', ' ');
  if (width <= 1 || text_columns(text) <= width) return text;
  std::size_t columns = 0;
  for (std::size_t i = 0; i < text.size();) {
    const CodePoint c = code_point_at(text, i);
    columns += char_columns(c.value);
    if (columns > width - 1) return text.substr(0, i) + "…";
    i += c.bytes;
  }
  return text;
}

std::vector<std::string> wrap(std::string_view text, std::size_t width) {
  width = std::max<std::size_t>(width, 2);
  std::vector<std::string> pieces;
  std::string piece;
  std::size_t columns = 0;
  for (std::size_t i = 0; i < text.size();) {
    const CodePoint c = code_point_at(text, i);
    const std::string_view bytes = text.substr(i, c.bytes);
    i += c.bytes;
    if (c.value == '\n') {
      pieces.push_back(std::exchange(piece, {}));
      columns = 0;
      continue;
    }
    const std::size_t w = char_columns(c.value);
    // A character that does not fit in what is left of the line starts the next one, as
    // the terminal would put it there.
    if (w > 0 && columns + w > width) {
      pieces.push_back(std::exchange(piece, {}));
      columns = 0;
    }
    columns += w;
    piece += bytes;
  }
  pieces.push_back(piece);
  return pieces;
}

std::string question_body(const QuestionView& view, std::size_t width, std::size_t max_lines) {
  std::vector<std::string> lines;
  const auto add = [&](std::string_view label, std::string_view value) {
    const std::string head = "  " + std::string(label) + ": ";
    const std::size_t indent = std::min<std::size_t>(head.size(), width / 2);
    const std::size_t room = width > indent ? width - indent : 1;
    const std::vector<std::string> pieces = wrap(value, room);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (i == 0 && head.size() <= indent) {
        lines.push_back(head + pieces[i]);
      } else if (i == 0) {
        // A label too long to indent by: on a line of its own.
        for (const std::string& part : wrap(head, width)) lines.push_back(part);
        lines.push_back(std::string(indent, ' ') + pieces[i]);
      } else {
        lines.push_back(std::string(indent, ' ') + pieces[i]);
      }
    }
  };
  add("tool", view.tool);
  for (const auto& [label, value] : view.fields) add(label, value);
  if (!view.server.empty()) add("server", view.server);
  if (!view.where.empty()) add("in", view.where);

  std::string out;
  if (lines.size() > max_lines && max_lines >= 3) {
    const std::size_t tail = (max_lines - 1) / 2;
    const std::size_t head = max_lines - 1 - tail;
    const std::size_t folded = lines.size() - head - tail;
    for (std::size_t i = 0; i < head; ++i) out += lines[i] + "\n";
    out += "  … " + std::to_string(folded) + " lines folded (v: the whole event in the pager)\n";
    for (std::size_t i = lines.size() - tail; i < lines.size(); ++i) out += lines[i] + "\n";
    return out;
  }
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

}  // namespace monitor
