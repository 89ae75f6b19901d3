// How the monitor shows a request: a few summary lines and the JSON in indented form.
#include "display.h"

#include <algorithm>
#include <utility>

#include "screen_text.h"

namespace monitor {
namespace {

using velmar_protocol::Value;

// Room kept for the note that replaces the end of a shortened string.
constexpr std::size_t NOTE_ROOM = 24;

// Bytes from 0x80 up count as plain, so UTF-8 text stays readable. The cast matters where char is
// signed: such a byte would be negative there and pass for a control character. Empty text is not
// plain, so that it shows as "" and not as a gap.
bool is_plain(std::string_view text) {
  return !text.empty() && std::none_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

// Plain text as it is; anything else (empty, or with control characters) as a literal.
std::string shown(std::string_view text) {
  if (is_plain(text)) return std::string(text);
  std::string out;
  velmar_protocol::write_string(text, out);
  return out;
}

// An absent member reads "(missing)", which keeps it apart from a JSON null. Values other than
// strings are shown as compact JSON.
std::string shown(const Value* value) {
  if (value == nullptr) return "(missing)";
  if (value->is_string()) return shown(value->as_string());
  return velmar_protocol::to_compact(*value);
}

// Gives nullptr both when the path leads nowhere and when it leads to something other than a
// string. The result points into the value itself, so it must not outlive it or a change to it.
const std::string* string_at(const Value& value, std::string_view pointer) {
  const Value* found = value.pointer(pointer);
  return found != nullptr && found->is_string() ? &found->as_string() : nullptr;
}

// After the appended event name in the indented event.
constexpr std::string_view APPENDED_NOTE =
    "  <- added by velmar-hook from its event argument, unless the agent sent it last";

void append_indented(const Value& value, const DisplayOptions& options, std::string& out) {
  if (options.full) {
    velmar_protocol::write_indented(value, out);
  } else {
    // Folding and shortening work in place, so they get a copy and the caller's request stays
    // whole. Folding goes first, which spares shortening the strings of members that are dropped.
    Value copy = value;
    fold_members(copy, options.fold_members);
    shorten_strings(copy, options.width);
    velmar_protocol::write_indented(copy, out);
  }
  out += '\n';
}

// The event as indented JSON; a "hook_event_name" that the hook may have appended gets a
// note at the end of its line, the object's last before the closing brace.
void append_event(const Value* hook, const DisplayOptions& options, std::string& out) {
  append_indented(hook != nullptr ? *hook : Value(), options, out);
  if (hook != nullptr && event_name_maybe_appended(*hook)) {
    // The check lets only a non-empty object through, so the text ends with a line feed, the
    // closing brace and the line feed from append_indented. Three bytes back from the end is
    // therefore the end of the last member's line. A change to that ending must be made here too.
    out.insert(out.size() - std::string_view("\n}\n").size(), APPENDED_NOTE);
  }
}

void append_string_value(const Value& value, const DisplayOptions& options, std::string& out) {
  if (!value.is_string()) {
    out += velmar_protocol::to_compact(value);
    return;
  }
  // Shortened before it is quoted: the width counts the string's own bytes, not those that
  // escaping adds, and no escape sequence is cut in two.
  velmar_protocol::write_string(
      options.full ? value.as_string() : shorten(value.as_string(), options.width), out);
}

void append_version_note(const Value& request, std::string& out) {
  const Value* v = request.find("v");
  // The kind is tested before as_uint is called. Version 1 adds no line; a request without "v"
  // gives "protocol version: (missing) (this monitor speaks 1)".
  if (v != nullptr && v->kind() == Value::Kind::kUint && v->as_uint() == 1) return;
  out += "protocol version: " + shown(v) + " (this monitor speaks 1)\n";
}

void describe_relay(const Value& request, const DisplayOptions& options, std::string& out) {
  const Value* hook = request.find("hook");
  const std::string* name = event_name(request);
  out += "relay  " + shown(request.find("app")) + "  " +
         (name != nullptr ? shown(*name) : "(no event name)") + "\n";
  append_version_note(request, out);

  const Value* ppids = request.find("ppids");
  const Value* names = request.find("parent_names");
  // A list that is absent or not an array counts as empty, so a malformed request is still
  // described.
  const std::size_t pid_count =
      ppids != nullptr && ppids->is_array() ? ppids->as_array().size() : 0;
  const std::size_t name_count =
      names != nullptr && names->is_array() ? names->as_array().size() : 0;
  // The lists are matched by position but may differ in length, and the longer one sets the rows:
  // with 3 pids and 2 names, the third row shows its pid and "?" for the name.
  const std::size_t rows = std::max(pid_count, name_count);
  out += rows == 0 ? "ancestry: (none)\n" : "ancestry (nearest first):\n";
  for (std::size_t i = 0; i < rows; ++i) {
    out += "  ";
    out += i < pid_count ? shown(&ppids->as_array()[i]) : "?";
    out += "  ";
    out += i < name_count ? shown(&names->as_array()[i]) : "?";
    out += '\n';
  }

  const Value* env = request.find("env");
  if (env == nullptr || !env->is_object() || env->as_object().empty()) {
    // Reached for an absent env, an empty object or a value of another kind. The first two read
    // "(none)"; the last is shown as it is, so that "env": 5 gives "env: 5".
    out +=
        "env: " + (env == nullptr || env->is_object() ? std::string("(none)") : shown(env)) + "\n";
  } else {
    out += "env:\n";
    for (const auto& member : env->as_object()) {
      out += "  " + shown(member.key) + " = ";
      append_string_value(member.value, options, out);
      out += '\n';
    }
  }

  out += "event:\n";
  append_event(hook, options, out);
}

void describe_control(const Value& request, const DisplayOptions& options, std::string& out) {
  out += "control  " + shown(request.find("ctl")) + "\n";
  append_version_note(request, out);
  out += "args:\n";
  const Value* args = request.find("args");
  append_indented(args != nullptr ? *args : Value(), options, out);
}

}  // namespace

// The presence of the key decides, whatever its value, and "app" is tried first: a request with
// both keys is a relay.
RequestKind request_kind(const Value& request) {
  if (request.find("app") != nullptr) return RequestKind::kRelay;
  if (request.find("ctl") != nullptr) return RequestKind::kControl;
  return RequestKind::kUnknown;
}

const std::string* agent_name(const Value& request) { return string_at(request, "/app"); }

// The spelling hook_event_name wins when both are there; if it is absent or not a string,
// hookEventName is tried.
const std::string* event_name(const Value& request) {
  const std::string* name = string_at(request, "/hook/hook_event_name");
  return name != nullptr ? name : string_at(request, "/hook/hookEventName");
}

bool event_name_maybe_appended(const Value& event) {
  if (!event.is_object() || event.as_object().empty() || event.find("hookEventName") != nullptr) {
    return false;
  }
  // Only the member's place is evidence here, so this relies on the object keeping its members in
  // order. The test for an empty object above must come first, since end() - 1 needs an element.
  const velmar_protocol::Member& last = *(event.as_object().end() - 1);
  return last.key == "hook_event_name" && last.value.is_string();
}

std::string shorten(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // The note takes 16 bytes and the digits of its count, so 24 leaves room for 8 digits. With a
  // limit of 60, a text of 100 plain letters keeps 36 and ends in "…(64 more bytes)". Limits up to
  // 48 keep half instead, so there the limit bounds the text kept and not the text with its note.
  std::size_t keep = limit > 2 * NOTE_ROOM ? limit - NOTE_ROOM : limit / 2;
  // Never cut inside a character: back up over continuation bytes.
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  std::string out(text.substr(0, keep));
  // Counted after the step back to a character boundary, so the number includes the bytes given up
  // there.
  out += "…(" + std::to_string(text.size() - keep) + " more bytes)";
  return out;
}

// Changes the value in place, at every depth. Member names are left at their full length.
void shorten_strings(Value& value, std::size_t limit) {
  switch (value.kind()) {
    case Value::Kind::kString:
      if (value.as_string().size() > limit) value = Value(shorten(value.as_string(), limit));
      break;
    case Value::Kind::kArray:
      for (Value& element : value.as_array()) shorten_strings(element, limit);
      break;
    case Value::Kind::kObject:
      for (auto& member : value.as_object()) shorten_strings(member.value, limit);
      break;
    default: break;
  }
}

// The limit holds for each array and object by itself, at every depth, and not for the whole
// value.
void fold_members(Value& value, std::size_t limit) {
  if (value.is_array()) {
    velmar_protocol::Array& elements = value.as_array();
    for (Value& element : elements) fold_members(element, limit);
    if (elements.size() > limit) {
      const std::size_t more = elements.size() - limit;
      // The note is added after the cut, so a folded array has limit + 1 entries: 10 elements with
      // a limit of 3 become 3 and "(7 more elements)".
      elements.resize(limit);
      elements.emplace_back("(" + std::to_string(more) + " more elements)");
    }
  } else if (value.is_object() && value.as_object().size() > limit) {
    velmar_protocol::Object kept;
    kept.reserve(limit + 1);
    std::size_t i = 0;
    for (auto& member : value.as_object()) {
      // Compares before counting up: with a limit of 2, members 0 and 1 are kept and the third
      // ends the loop.
      if (i++ == limit) break;
      fold_members(member.value, limit);
      kept.set(member.key, std::move(member.value));
    }
    // Still the full count, since moving the values out leaves their members in place. It must be
    // taken before value is replaced below.
    const std::size_t folded = value.as_object().size() - limit;
    kept.set("…", Value("(" + std::to_string(folded) + " more members)"));
    value = Value(std::move(kept));
  } else if (value.is_object()) {
    for (auto& member : value.as_object()) fold_members(member.value, limit);
  }
}

// Everything is gathered in one string first, so the escaping at the end covers headings, names
// and values alike; text added after it would reach the terminal unescaped.
std::string describe_request(const Value& request, const DisplayOptions& options) {
  std::string out;
  switch (request_kind(request)) {
    case RequestKind::kRelay: describe_relay(request, options, out); break;
    case RequestKind::kControl: describe_control(request, options, out); break;
    case RequestKind::kUnknown:
      out += "unrecognised request (it has neither \"app\" nor \"ctl\"):\n";
      append_indented(request, options, out);
      break;
  }
  // What JSON leaves raw but a terminal obeys or hides: C1 controls, bidirectional
  // controls, zero-width characters. Their escapes are JSON escapes too.
  return escape_hidden(out);
}

}  // namespace monitor
