// The request line: the event checked, measured, folded when it repeats a name, and written
// with its envelope.
#include "request_line.h"

#include <cstring>
#include <utility>

#include "ancestry.h"
#include "large_buffer.h"
#include "velmar_protocol/json.h"

namespace relay {
namespace {

using velmar_protocol::CompactScan;

constexpr std::string_view EVENT_NAME_KEY_CAMEL = "hookEventName";

// Top-level members the relay asks the scan about, and where each answer lands.
constexpr std::string_view WATCHED[] = {EVENT_NAME_KEY, EVENT_NAME_KEY_CAMEL, FOREIGN_HOST_KEYS[0],
                                        FOREIGN_HOST_KEYS[1]};
enum WatchedIndex { kEventName, kEventNameCamel, kCursorVersion, kWorkspaceRoot };

constexpr velmar_protocol::CompactOptions EVENT_OPTIONS{WATCHED, TRIM_PATHS, STRING_LIMIT_BYTES};

// What the text path's writer needs of the scan's options: the trim rule.
constexpr velmar_protocol::CompactOptions TRIM_OPTIONS{{}, TRIM_PATHS, STRING_LIMIT_BYTES};

// Fresh memory a big event with repeated names needs, per byte of the event, while it is
// folded: the wide events (many small objects) need the most for their value, and the
// compact form comes on top. Readied from this size of event on.
constexpr std::size_t HEAP_PER_INPUT_BYTE = 7;
constexpr std::size_t PREPARED_HEAP_INPUT_BYTES = std::size_t{1} << 20;

}  // namespace

bool fold_repeated_names(EventText& text) {
  std::string folded;
  {
    const std::size_t size = text.view().size();
    if (size >= PREPARED_HEAP_INPUT_BYTES) prepare_heap(HEAP_PER_INPUT_BYTE * size);
    auto parsed = velmar_protocol::parse(text.view());
    { const EventText released = std::move(text); }
    if (!parsed) return false;
    velmar_protocol::write_compact(parsed.value(), folded);
  }  // the value is released here
  text.folded = std::move(folded);
  return true;
}

std::optional<std::string_view> write_request_line(EventText& text,
                                                   const velmar_protocol::CompactScan& scan,
                                                   const velmar_protocol::RelayRequest& envelope,
                                                   std::optional<std::string_view> appended,
                                                   std::string& own) {
  const std::string head = velmar_protocol::encode_relay_head(envelope);
  // The completed name goes in as the event's last member, before its closing brace.
  std::string member;
  if (appended) {
    if (scan.compact_bytes > 2) member.push_back(',');
    member.append("\"").append(EVENT_NAME_KEY).append("\":");
    velmar_protocol::write_string(*appended, member);
  }
  const std::size_t fixed = head.size() + member.size() + velmar_protocol::RELAY_TAIL.size();
  bool trimmed = false;
  if (fixed + scan.compact_bytes > velmar_protocol::MAX_FRAME_BYTES) {
    if (fixed + scan.trimmed_bytes > velmar_protocol::MAX_FRAME_BYTES) return std::nullopt;
    trimmed = true;
  }
  const std::size_t form = trimmed ? scan.trimmed_bytes : scan.compact_bytes;
  const std::size_t length = fixed + form;

  // In place over the bytes read: the line starts far enough before them that writing the
  // compact form never overtakes reading them, and may end past them.
  char* out = nullptr;
  EventBytes& input = text.read;
  const std::size_t ahead = head.size() + scan.lag + velmar_protocol::COMPACT_SLACK;
  if (text.folded.empty() && ahead <= EventBytes::FRONT_ROOM) {
    const std::size_t end = EventBytes::FRONT_ROOM - ahead + length;
    const std::size_t used = EventBytes::FRONT_ROOM + input.view().size();
    if (end <= used || input.make_room_after(end - used)) {
      out = input.buffer() + (EventBytes::FRONT_ROOM - ahead);
    }
  }
  if (out == nullptr) {
    own.resize(length + velmar_protocol::COMPACT_SLACK);
    out = own.data();
  }

  std::memcpy(out, head.data(), head.size());
  char* p = velmar_protocol::write_compact_text(text.view(), scan, TRIM_OPTIONS, trimmed,
                                                out + head.size());
  if (appended) {
    --p;  // over the closing brace
    std::memcpy(p, member.data(), member.size());
    p += member.size();
    *p++ = '}';
  }
  std::memcpy(p, velmar_protocol::RELAY_TAIL.data(), velmar_protocol::RELAY_TAIL.size());
  return std::string_view(out, length);
}

std::optional<std::string_view> name_to_append(const EventFacts& facts,
                                               std::optional<std::string_view> name) {
  // A name that is not UTF-8 cannot be written as a JSON string: the event stays as it is.
  if (!name || !velmar_protocol::is_valid_utf8(*name) || !facts.is_object || facts.names_event) {
    return std::nullopt;
  }
  return name;
}

CompactScan measure_event(std::string_view text) {
  return velmar_protocol::scan_compact(text, EVENT_OPTIONS);
}

std::optional<PreparedEvent> prepare_event(EventBytes input) {
  CompactScan scan = measure_event(input.view());
  PreparedEvent event{{std::move(input), {}}, std::move(scan)};
  if (!event.scan.valid) return std::nullopt;
  if (event.scan.repeated_names) {
    if (!fold_repeated_names(event.text)) return std::nullopt;
    event.scan = measure_event(event.text.view());
    if (!event.scan.valid || event.scan.repeated_names) return std::nullopt;
  }
  return event;
}

EventFacts facts_of(const CompactScan& scan) {
  EventFacts facts;
  facts.is_object = scan.is_object;
  facts.names_event = scan.watched[kEventName].present || scan.watched[kEventNameCamel].present;
  facts.names_foreign_host =
      scan.watched[kCursorVersion].present || scan.watched[kWorkspaceRoot].present;
  facts.event_name = scan.watched[kEventName].string_value;
  return facts;
}

}  // namespace relay
