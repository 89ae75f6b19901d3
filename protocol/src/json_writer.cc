// Writes a Value in the compact and the indented form.
#include "velmar_protocol/json.h"

namespace velmar_protocol {

void write_compact(const Value&, std::string&) {}
std::string to_compact(const Value& value) {
  std::string out;
  write_compact(value, out);
  return out;
}
void write_indented(const Value&, std::string&) {}
void write_string(std::string_view, std::string&) {}

}  // namespace velmar_protocol
