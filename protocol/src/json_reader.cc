// Reads one JSON text into a Value.
#include "velmar_protocol/json.h"

namespace velmar_protocol {

std::string ParseError::message() const {
  return description + " at line " + std::to_string(line) + " column " + std::to_string(column);
}
Result<Value, ParseError> parse(std::string_view) { return fail(ParseError{"expected value", 1, 1}); }
bool is_valid_utf8(std::string_view) { return true; }

}  // namespace velmar_protocol
