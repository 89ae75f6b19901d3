// Test support: the request line the relay writes for an event, written as the relay
// writes it (scanned, folded when it repeats a name, the name appended, trimmed).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "event_input.h"
#include "request_line.h"
#include "velmar_protocol/messages.h"

namespace testing_support {

struct WrittenLine {
  std::string line;
  bool in_place = false;  // written over the event's own bytes
};

// The line for `event` (as standard input would hold it) in `envelope`, with `name` as the
// command line's event name; nothing when the relay would send nothing.
inline std::optional<WrittenLine> written_request_line(
    std::string_view event, const velmar_protocol::RelayRequest& envelope,
    std::optional<std::string_view> name) {
  // The bytes as the relay holds them once it has read them.
  relay::EventBytes bytes;
  if (!bytes.grow_for_input(event.size() + 1)) {
    ADD_FAILURE() << "out of memory";
    return std::nullopt;
  }
  std::memcpy(bytes.end(), event.data(), event.size());
  bytes.add_read(event.size());
  std::optional<relay::PreparedEvent> scanned = relay::prepare_event(std::move(bytes));
  if (!scanned) return std::nullopt;
  const std::optional<std::string_view> appended =
      relay::name_to_append(relay::facts_of(scanned->scan), name);
  std::string own;
  const std::optional<std::string_view> line =
      relay::write_request_line(scanned->text, scanned->scan, envelope, appended, own);
  if (!line) return std::nullopt;
  return WrittenLine{std::string(*line), own.empty()};
}

// The event as a request line carries it: the value of its last member, "hook".
inline std::string carried_event(std::string_view line) {
  const std::string_view key = ",\"hook\":";
  const std::size_t at = line.find(key);
  if (at == std::string_view::npos || !line.ends_with("}\n")) {
    ADD_FAILURE() << "not a request line: " << line.substr(0, 200);
    return "";
  }
  const std::size_t from = at + key.size();
  return std::string(line.substr(from, line.size() - 2 - from));
}

}  // namespace testing_support
