// Reading a settings file strictly: the JSON reader, plus what it would let through and
// a rewrite would then change.
#pragma once

#include <string>
#include <string_view>

#include "velmar_protocol/json.h"
#include "velmar_protocol/result.h"

namespace wire {

// One JSON object, read so that writing it back keeps every value: refused are what the
// reader refuses (comments, trailing commas, anything not JSON), a member name repeated in
// one object (the reader keeps only the last value), a number that the value cannot hold
// exactly, or would write back as a number of another kind (an integer past 64 bits, -0, which
// the value holds only as a double, more digits than a double keeps, an exponent out of
// range), and a top level that is not an object. Text of only whitespace reads as an empty
// object. The error is one line, with the line and column where that is known.
velmar_protocol::Result<velmar_protocol::Value, std::string> strict_parse(std::string_view text);

// Whether the number spelled by `token` (JSON number syntax) and the one spelled by
// `written` are the same decimal value.
bool same_number(std::string_view token, std::string_view written);

}  // namespace wire
