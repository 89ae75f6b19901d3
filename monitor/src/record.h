// The line --json prints for each request: what came in and what went back.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "display.h"
#include "velmar_protocol/json.h"

namespace monitor {

struct Record {
  std::uint64_t number = 0;  // the connection's number, as the text form shows it
  std::string time;          // when the request arrived, from utc_time()
  RequestKind kind = RequestKind::kUnknown;
  std::optional<std::string> agent;  // a relayed event's agent and event name
  std::optional<std::string> event;
  // The request's JSON text as it arrived, without the line feed and the white space
  // around it: repeated members, number spellings and all.
  std::string request;
  bool held = false;                            // {"hold":true} went out first
  std::optional<velmar_protocol::Value> reply;  // the last frame sent; nothing: none
  std::string decision;                         // --ask: "allow", "deny", "ask" or "none"
  std::string note;                             // why no reply went out
};

// One line of compact JSON with a line feed. Members in this order: "time", "number",
// "kind" ("relay", "control" or "other"), "agent", "event" (null when unknown), "request",
// "held", "reply" (null when none was sent), then "decision" and "note" when they are set.
// `request` must hold one JSON text, as a decoded request does.
std::string json_line(const Record& record);

// ISO 8601 in UTC with milliseconds, e.g. "2026-08-14T09:21:07.123Z".
std::string utc_time(std::chrono::system_clock::time_point when);

}  // namespace monitor
