// The line --json prints for each request: what came in and what went back.
#include "record.h"

#include <time.h>

namespace monitor {
namespace {

using velmar_protocol::write_string;

void append_name(const std::optional<std::string>& name, std::string& out) {
  if (name) {
    write_string(*name, out);
  } else {
    out += "null";
  }
}

// Unlike append_name, this treats an empty string as nothing: an agent of "" prints as "", a note
// of "" as null.
void append_text(const std::string& text, std::string& out) {
  if (text.empty()) {
    out += "null";
  } else {
    write_string(text, out);
  }
}

std::string_view kind_name(RequestKind kind) {
  switch (kind) {
    case RequestKind::kRelay: return "relay";
    case RequestKind::kControl: return "control";
    case RequestKind::kUnknown: break;
  }
  return "other";
}

}  // namespace

std::string json_line(const Record& record) {
  std::string out = "{\"time\":";
  write_string(record.time, out);
  out += ",\"number\":" + std::to_string(record.number) + ",\"kind\":\"";
  out += kind_name(record.kind);
  out += "\",\"agent\":";
  append_name(record.agent, out);
  out += ",\"event\":";
  append_name(record.event, out);
  // The text goes in unquoted and unparsed, which keeps its spacing and spellings; anything but
  // one JSON text here would break the whole line.
  out += ",\"request\":" + (record.request.empty() ? std::string("null") : record.request);
  out += record.held ? ",\"held\":true" : ",\"held\":false";
  out += ",\"reply\":";
  if (record.reply) {
    velmar_protocol::write_compact(*record.reply, out);
  } else {
    out += "null";
  }
  out += ",\"decision\":";
  append_text(record.decision, out);
  out += ",\"note\":";
  append_text(record.note, out);
  out += ",\"dropped\":null,\"fired\":null}\n";
  return out;
}

std::string dropped_line(std::chrono::system_clock::time_point when, std::uint64_t count) {
  std::string out = "{\"time\":";
  write_string(utc_time(when), out);
  // These members repeat json_line's by hand, so a member added or moved there must change here
  // and in fired_line too.
  out +=
      ",\"number\":null,\"kind\":\"dropped\",\"agent\":null,\"event\":null,"
      "\"request\":null,\"held\":false,\"reply\":null,\"decision\":null,\"note\":";
  write_string(std::to_string(count) + (count == 1 ? " line" : " lines") +
                   " dropped: the output was not read in time",
               out);
  out += ",\"dropped\":" + std::to_string(count) + ",\"fired\":null}\n";
  return out;
}

std::string fired_line(std::chrono::system_clock::time_point when,
                       const velmar_protocol::Value& fired) {
  std::string out = "{\"time\":";
  write_string(utc_time(when), out);
  out +=
      ",\"number\":null,\"kind\":\"fired\",\"agent\":null,\"event\":null,"
      "\"request\":null,\"held\":false,\"reply\":null,\"decision\":null,\"note\":null,"
      "\"dropped\":null,\"fired\":";
  velmar_protocol::write_compact(fired, out);
  out += "}\n";
  return out;
}

std::string utc_time(std::chrono::system_clock::time_point when) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch());
  // Rounding down rather than toward zero keeps `milli` within 0 to 999 before the epoch as well:
  // -1 ms gives second -1 and milli 999, where truncation would give second 0 and milli -1.
  const time_t seconds = static_cast<time_t>(std::chrono::floor<std::chrono::seconds>(ms).count());
  tm utc{};
  // This text stands when gmtime_r cannot convert the time, so the result still has the shape of a
  // timestamp.
  char text[32] = "0000-00-00T00:00:00";
  if (::gmtime_r(&seconds, &utc) != nullptr) {
    ::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  }
  const long long milli = ms.count() - static_cast<long long>(seconds) * 1000;
  std::string out = text;
  out += '.';
  // Adding 1000 and cutting the first digit pads to three places: 7 becomes "1007", then "007". It
  // relies on `milli` staying below 1000.
  out += std::to_string(1000 + milli).substr(1);
  out += 'Z';
  return out;
}

}  // namespace monitor
