// What fired: for each agent and event, how many relayed events arrived and when the last
// one came; with the wiring velmar-wire reports, the wired events that never arrived.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmar_protocol/json.h"

namespace monitor {

// Rows the table keeps; events of further agent and event names are counted together.
constexpr std::size_t MAX_FIRED_ROWS = 256;
// Agent and event names are shortened to this many bytes.
constexpr std::size_t FIRED_NAME_BYTES = 100;
// How long velmar-wire may take to report the wiring.
constexpr std::chrono::seconds WIRING_TIME_LIMIT{5};

// The events velmar-wire reports wired, as (agent, event); or why they are unknown.
struct Wiring {
  bool known = false;
  std::string unknown_why;  // when not known
  std::vector<std::pair<std::string, std::string>> events;
};

// The wiring from what `velmar-wire status --json` prints: one JSON object a line, each
// with "agent" and "wired" (objects with "event").
Wiring parse_wiring(std::string_view status_lines);

// Runs `velmar-wire status --json` (the one at `program`) on a thread of its own, so that
// nobody waits for it; get() gives what it reported once it has, else why not yet.
class WiringReader {
 public:
  explicit WiringReader(std::string program);
  Wiring get() const;
  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// velmar-wire beside this program's own executable, or empty when that is unknown.
std::string wire_beside_self();

class FiredTable {
 public:
  explicit FiredTable(std::chrono::system_clock::time_point since) : since_(since) {}
  void note(std::string_view agent, std::string_view event,
            std::chrono::system_clock::time_point when);

  // The table as lines of text; empty rows say that nothing arrived.
  std::string text(const Wiring& wiring) const;
  // {"since", "arrived": [{"agent","event","count","last"}], "neverArrived": [{"agent",
  // "event"}] or null when the wiring is unknown, "wiring": "read" or why it is unknown}.
  velmar_protocol::Value json(const Wiring& wiring) const;

 private:
  struct Row {
    std::uint64_t count = 0;
    std::chrono::system_clock::time_point last;
  };
  std::chrono::system_clock::time_point since_;
  std::map<std::pair<std::string, std::string>, Row> rows_;
  Row others_;  // beyond MAX_FIRED_ROWS
};

}  // namespace monitor
