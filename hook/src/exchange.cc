// One relay request to the application and its final frame back.
#include "exchange.h"

#include <chrono>
#include <cstring>
#include <utility>
#include <variant>

#include "large_buffer.h"
#include "velmar_posix/clock.h"

namespace relay {
namespace {

using velmar_protocol::AppFrame;

constexpr std::chrono::milliseconds CONNECT_WAIT{300};
constexpr std::chrono::seconds REPLY_DEADLINE{1};
constexpr std::chrono::seconds HOLD_DEADLINE{590};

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
  char* p = velmar_protocol::write_compact_text(text.view(), TRIM_OPTIONS, trimmed,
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

std::optional<SentRequest> send_line(std::string_view line) {
  const velmar_posix::Deadline reply_deadline = velmar_posix::monotonic_now() + REPLY_DEADLINE;
  auto opened = transport::unix::Connection::open(CONNECT_WAIT);
  if (!opened) return std::nullopt;
  SentRequest sent{std::move(opened.value()), reply_deadline};
  if (!sent.connection.send(line, reply_deadline)) return std::nullopt;
  return sent;
}

std::optional<AppFrame> final_frame(SentRequest& sent) {
  transport::unix::Connection& connection = sent.connection;
  std::optional<std::string> first = connection.receive(sent.reply_deadline);
  if (!first) return std::nullopt;
  auto frame = velmar_protocol::decode_app_frame(*first);
  if (!frame) return std::nullopt;

  const velmar_protocol::Hold* hold = std::get_if<velmar_protocol::Hold>(&frame.value());
  if (hold == nullptr || !hold->hold) return std::move(frame.value());

  // The application will answer later: one more frame, whatever it is, is the last.
  const velmar_posix::Deadline hold_deadline = velmar_posix::monotonic_now() + HOLD_DEADLINE;
  std::optional<std::string> second = connection.receive(hold_deadline);
  if (!second) return std::nullopt;
  auto final = velmar_protocol::decode_app_frame(*second);
  if (!final) return std::nullopt;
  return std::move(final.value());
}

}  // namespace relay
