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
  // around it: repeated members, number spellings and all. Empty: no readable request.
  std::string request;
  bool held = false;                            // {"hold":true} went out first
  std::optional<velmar_protocol::Value> reply;  // the last frame sent; nothing: none
  std::string decision;                         // --ask: "allow", "deny", "ask" or "none"
  std::string note;                             // why no reply went out
};

// One line of compact JSON with a line feed. Every line has the same members, in this
// order, null where there is nothing: "time", "number", "kind" ("relay", "control" or
// "other"), "agent", "event", "request", "held", "reply" (the last frame sent),
// "decision", "note", "dropped" (null: only the lines of kind "dropped" count) and "fired"
// (null but in the one line of kind "fired", written at the stop: what fired).
// `request`, when not empty, must hold one JSON text, as a decoded request does.
std::string json_line(const Record& record);

// The line that stands for `count` lines dropped because the output was not read: of kind
// "dropped", its count in "dropped".
std::string dropped_line(std::chrono::system_clock::time_point when, std::uint64_t count);

// The line of kind "fired" with `fired` (FiredTable::json) in "fired".
std::string fired_line(std::chrono::system_clock::time_point when,
                       const velmar_protocol::Value& fired);

// ISO 8601 in UTC with milliseconds, e.g. "2026-08-14T09:21:07.123Z".
std::string utc_time(std::chrono::system_clock::time_point when);

}  // namespace monitor
