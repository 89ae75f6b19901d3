// The double of a JSON number that the reader's exact shortcut cannot decide.
#pragma once

namespace velmar_protocol::internal {

// The double nearest to the number [p, end), ties to even, with the number's sign (so -0
// and any number too small for the smallest subnormal give a zero of that sign), or an
// infinity when it is too large for a double. [p, end) must be a number that the JSON
// grammar has accepted: an optional '-', digits, an optional fraction and exponent.
double decimal_to_double(const char* p, const char* end);

}  // namespace velmar_protocol::internal
